// A self-signed certificate for this computer, made and checked through the crypto library the
// TLS set-up loads at run time: an EC P-256 key and an X.509 v3 certificate whose Subject
// Alternative Names are "localhost", 127.0.0.1 and the computer's addresses, valid one year.
// Browsers (and phones) look only at those names, and a leaf that says it is no authority is
// what they accept once its owner has trusted or pinned it.
//
// The functions are bound by name from that library, their records seen as opaque pointers,
// the constants below taken from its published interface. Every object is released through
// the library's own free function when its holder goes out of scope.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "server/transport/transport.h"

namespace {

// Matched against the subject's organization in made_by_us, so only certificates made here are
// reused; changing it makes every cached certificate unusable and a new one is made.
constexpr const char* kOrganization = "vexora Varuzod Azuzov";  // marks certificates of ours
constexpr const char* kCommonName = "localhost";
constexpr int kValidDays = 365;
// Both ends of the validity are moved back by this much: notBefore lies an hour before now, and
// notAfter lies kValidDays after now less the same hour.
constexpr long kBackdateSeconds = 3600;  // a phone whose clock runs a little behind accepts it

// ---- the crypto library's functions ----

enum CryptoFunction {
  kEvpPkeyCtxNewId,
  kEvpPkeyKeygenInit,
  kEvpPkeyCtxCtrl,
  kEvpPkeyKeygen,
  kEvpPkeyCtxFree,
  kEvpPkeyFree,
  kX509New,
  kX509Free,
  kX509SetVersion,
  kX509GetSerialNumber,
  kAsn1IntegerSetUint64,
  kX509TimeAdjEx,
  kX509GetmNotBefore,
  kX509GetmNotAfter,
  kX509Get0NotBefore,
  kX509Get0NotAfter,
  kX509GetSubjectName,
  kX509NameAddEntryByTxt,
  kX509NameGetTextByNid,
  kX509SetIssuerName,
  kX509SetPubkey,
  kX509v3ExtConfNid,
  kX509AddExt,
  kX509ExtensionFree,
  kX509Sign,
  kEvpSha256,
  kX509Digest,
  kBioNew,
  kBioSMem,
  kBioNewMemBuf,
  kBioCtrl,
  kBioFree,
  kPemWriteBioPrivateKey,
  kPemWriteBioX509,
  kPemReadBioPrivateKey,
  kPemReadBioX509,
  kX509CheckPrivateKey,
  kX509Verify,
  kX509CmpTime,
  kX509GetExtByNid,
  kX509CheckHost,
  kX509CheckIpAsc,
  kRandBytes,
  kErrGetError,
  kErrErrorStringN,
  kErrClearError,
};

// In the order of CryptoFunction.
TlsEntryPoint crypto_functions[] = {
    {"EVP_PKEY_CTX_new_id", nullptr},
    {"EVP_PKEY_keygen_init", nullptr},
    {"EVP_PKEY_CTX_ctrl", nullptr},
    {"EVP_PKEY_keygen", nullptr},
    {"EVP_PKEY_CTX_free", nullptr},
    {"EVP_PKEY_free", nullptr},
    {"X509_new", nullptr},
    {"X509_free", nullptr},
    {"X509_set_version", nullptr},
    {"X509_get_serialNumber", nullptr},
    {"ASN1_INTEGER_set_uint64", nullptr},
    {"X509_time_adj_ex", nullptr},
    {"X509_getm_notBefore", nullptr},
    {"X509_getm_notAfter", nullptr},
    {"X509_get0_notBefore", nullptr},
    {"X509_get0_notAfter", nullptr},
    {"X509_get_subject_name", nullptr},
    {"X509_NAME_add_entry_by_txt", nullptr},
    {"X509_NAME_get_text_by_NID", nullptr},
    {"X509_set_issuer_name", nullptr},
    {"X509_set_pubkey", nullptr},
    {"X509V3_EXT_conf_nid", nullptr},
    {"X509_add_ext", nullptr},
    {"X509_EXTENSION_free", nullptr},
    {"X509_sign", nullptr},
    {"EVP_sha256", nullptr},
    {"X509_digest", nullptr},
    {"BIO_new", nullptr},
    {"BIO_s_mem", nullptr},
    {"BIO_new_mem_buf", nullptr},
    {"BIO_ctrl", nullptr},
    {"BIO_free", nullptr},
    {"PEM_write_bio_PrivateKey", nullptr},
    {"PEM_write_bio_X509", nullptr},
    {"PEM_read_bio_PrivateKey", nullptr},
    {"PEM_read_bio_X509", nullptr},
    {"X509_check_private_key", nullptr},
    {"X509_verify", nullptr},
    {"X509_cmp_time", nullptr},
    {"X509_get_ext_by_NID", nullptr},
    {"X509_check_host", nullptr},
    {"X509_check_ip_asc", nullptr},
    {"RAND_bytes", nullptr},
    {"ERR_get_error", nullptr},
    {"ERR_error_string_n", nullptr},
    {"ERR_clear_error", nullptr},
    {nullptr, nullptr},
};

using PasswordCallback = int (*)(char* buffer, int size, int writing, void* data);

using EvpPkeyCtxNewIdFn = void* (*)(int type, void* engine);
using EvpPkeyKeygenInitFn = int (*)(void* context);
using EvpPkeyCtxCtrlFn = int (*)(void* context, int key_type, int operation, int command,
                                 int number, void* pointer);
using EvpPkeyKeygenFn = int (*)(void* context, void** key);
using FreeFn = void (*)(void* object);
using BioFreeFn = int (*)(void* bio);
using X509NewFn = void* (*)();
using X509SetVersionFn = int (*)(void* certificate, long version);
using X509GetFn = void* (*)(const void* certificate);
using Asn1IntegerSetUint64Fn = int (*)(void* integer, uint64_t value);
using X509TimeAdjExFn = void* (*)(void* time, int days, long seconds, time_t* from);
using X509NameAddEntryByTxtFn = int (*)(void* name, const char* field, int type,
                                        const unsigned char* bytes, int length, int location,
                                        int set);
using X509NameGetTextByNidFn = int (*)(const void* name, int nid, char* buffer, int size);
using X509SetFn = int (*)(void* certificate, void* value);
using X509v3ExtConfNidFn = void* (*)(void* configuration, void* context, int nid,
                                     const char* value);
using X509AddExtFn = int (*)(void* certificate, void* extension, int location);
using X509SignFn = int (*)(void* certificate, void* key, const void* digest);
using EvpDigestFn = const void* (*)();
using X509DigestFn = int (*)(const void* certificate, const void* digest, unsigned char* out,
                             unsigned int* length);
using BioNewFn = void* (*)(const void* method);
using BioMethodFn = const void* (*)();
using BioNewMemBufFn = void* (*)(const void* data, int length);
using BioCtrlFn = long (*)(void* bio, int command, long number, void* pointer);
using PemWriteBioPrivateKeyFn = int (*)(void* bio, const void* key, const void* cipher,
                                        const unsigned char* password, int password_length,
                                        PasswordCallback callback, void* data);
using PemWriteBioX509Fn = int (*)(void* bio, const void* certificate);
using PemReadBioFn = void* (*)(void* bio, void** into, PasswordCallback callback, void* data);
using X509CheckPrivateKeyFn = int (*)(const void* certificate, const void* key);
using X509VerifyFn = int (*)(void* certificate, void* key);
using X509CmpTimeFn = int (*)(const void* time, time_t* to);
using X509GetExtByNidFn = int (*)(const void* certificate, int nid, int last);
using X509CheckHostFn = int (*)(void* certificate, const char* name, size_t length,
                                unsigned int flags, char** matched);
using X509CheckIpAscFn = int (*)(void* certificate, const char* address, unsigned int flags);
using RandBytesFn = int (*)(unsigned char* buffer, int length);
using ErrGetErrorFn = unsigned long (*)();
using ErrErrorStringNFn = void (*)(unsigned long error, char* buffer, size_t size);
using ErrClearErrorFn = void (*)();

// The slot must have been bound by bind_functions first; until then the address is nullptr and the
// returned pointer cannot be called.
template <typename Fn>
Fn call(CryptoFunction which) {
  // Indexes the table by the enum, so CryptoFunction and crypto_functions must list the names in
  // the same order.
  return reinterpret_cast<Fn>(crypto_functions[which].address);
}

// ---- the library's constants ----

constexpr int kNidEcPublicKey = 408;  // EVP_PKEY_EC
// The curve passed to key generation through EVP_PKEY_CTX_ctrl; the other NIDs pick a subject
// field or an extension.
constexpr int kNidPrime256v1 = 415;
constexpr int kNidOrganizationName = 17;
constexpr int kNidKeyUsage = 83;
constexpr int kNidSubjectAltName = 85;
constexpr int kNidBasicConstraints = 87;
constexpr int kNidExtKeyUsage = 126;
// Both paramgen and keygen operation bits are set so the curve command is accepted during plain
// key generation.
constexpr int kOperationParamgenKeygen = (1 << 1) | (1 << 2);
constexpr int kCtrlEcParamgenCurveNid = 0x1000 + 1;
// X.509 counts versions from zero, so version 3 is stored as 2.
constexpr long kX509Version3 = 2;
constexpr int kMbstringAsc = 0x1000 | 1;
// With command 3, BIO_ctrl on a memory BIO stores the address of its contents through the pointer
// and returns their length.
constexpr int kBioCtrlInfo = 3;  // BIO_get_mem_data
constexpr unsigned int kNeverCheckSubject = 0x20;
// X509_digest's length for SHA-256, checked before the 32 bytes are formatted.
constexpr int kSha256Size = 32;

// ---- binding ----

struct ErrorText {
  // Caller's buffer; nullptr or a size of 0 means messages are dropped.
  char* text;
  size_t size;
};

// vsnprintf truncates a long message to size - 1 characters and always ends it with a NUL.
__attribute__((format(printf, 2, 3))) void set_error(const ErrorText& error, const char* format,
                                                     ...) {
  // A caller that passed no buffer gets no text, and nothing is written.
  if (error.text == nullptr || error.size == 0) return;
  va_list args;
  va_start(args, format);
  int length = vsnprintf(error.text, error.size, format, args);
  va_end(args);
  // On an encoding error the buffer could be left without a terminator, so it is emptied.
  if (length < 0) error.text[0] = '\0';
}

// Adapts ErrorText to the TlsReporter callback, so binding failures reported by the TLS set-up
// land in the caller's buffer.
void report_into(void* context, const char* message) {
  set_error(*static_cast<const ErrorText*>(context), "%s", message);
}

// Serialises binding between threads that make or check certificates at the same time.
std::mutex binding_lock;

// Binds the table once; a failed attempt is tried again by the next call.
bool bind_functions(const ErrorText& error) {
  std::lock_guard<std::mutex> guard(binding_lock);
  // Entries are bound front to back and a failure stops at the first missing name, so a non-null
  // last entry means the whole table is bound.
  if (crypto_functions[kErrClearError].address != nullptr) return true;  // bound in order
  // TlsReporter carries a non-const pointer, so a local copy is handed over instead of the
  // caller's reference.
  ErrorText context = error;
  // Binds this table from the crypto library that the TLS set-up chose, or would choose, so both
  // use one release.
  if (bind_crypto_entry_points(TlsReporter{report_into, &context}, crypto_functions)) return true;
  // A partial binding leaves earlier entries set; clearing them all keeps the last-entry test
  // above true only for a complete table.
  for (TlsEntryPoint* entry = crypto_functions; entry->name != nullptr; entry++) {
    entry->address = nullptr;
  }
  return false;
}

// The reason the library gives for its oldest queued error, or "unknown reason".
void library_failure(const ErrorText& error, const char* what) {
  char reason[256] = "unknown reason";
  // ERR_get_error removes the oldest queued code and returns 0 when the queue is empty, in which
  // case the default text stays.
  unsigned long code = call<ErrGetErrorFn>(kErrGetError)();
  if (code != 0) call<ErrErrorStringNFn>(kErrErrorStringN)(code, reason, sizeof reason);
  set_error(error, "cannot make a certificate: %s: %s", what, reason);
}

// The library keeps a queue of errors per thread; none of ours may be read as a later one's.
struct ErrorQueueCleared {
  // Runs when the caller returns, after library_failure has read the code it needs; it may only be
  // made once the functions are bound.
  ~ErrorQueueCleared() { call<ErrClearErrorFn>(kErrClearError)(); }
};

// ---- owned library objects ----

template <CryptoFunction kFree>
struct Release {
  // std::unique_ptr never calls its deleter on nullptr, so a failed allocation needs no check
  // here.
  void operator()(void* object) const { call<FreeFn>(kFree)(object); }
};
// BIO_free returns int, so it gets its own deleter type rather than the void FreeFn cast.
struct ReleaseBio {
  void operator()(void* bio) const { call<BioFreeFn>(kBioFree)(bio); }
};
using OwnedKey = std::unique_ptr<void, Release<kEvpPkeyFree>>;
using OwnedKeyContext = std::unique_ptr<void, Release<kEvpPkeyCtxFree>>;
using OwnedCertificate = std::unique_ptr<void, Release<kX509Free>>;
using OwnedExtension = std::unique_ptr<void, Release<kX509ExtensionFree>>;
using OwnedBio = std::unique_ptr<void, ReleaseBio>;

// Keys in a cache file are never encrypted; one that is stays unread instead of prompting.
int no_password(char* buffer, int size, int writing, void* data) {
  // Returning 0 tells the PEM reader that no password is available, so an encrypted key fails to
  // load.
  return 0;
}

// ---- making ----

OwnedKey make_p256_key() {
  // The context is freed when this function returns; the generated key is owned separately by the
  // returned OwnedKey.
  OwnedKeyContext context(call<EvpPkeyCtxNewIdFn>(kEvpPkeyCtxNewId)(kNidEcPublicKey, nullptr));
  if (context == nullptr || call<EvpPkeyKeygenInitFn>(kEvpPkeyKeygenInit)(context.get()) <= 0 ||
      call<EvpPkeyCtxCtrlFn>(kEvpPkeyCtxCtrl)(context.get(), kNidEcPublicKey,
                                              kOperationParamgenKeygen, kCtrlEcParamgenCurveNid,
                                              kNidPrime256v1, nullptr) <= 0) {
    // Any failure yields nullptr, and the caller reads the reason from the library's error queue.
    return OwnedKey(nullptr);
  }
  void* key = nullptr;
  if (call<EvpPkeyKeygenFn>(kEvpPkeyKeygen)(context.get(), &key) <= 0) return OwnedKey(nullptr);
  return OwnedKey(key);
}

// "DNS:localhost,IP:127.0.0.1,IP:..." for the names; false when it does not fit.
bool alternative_names(const CertificateNames& names, char* out, size_t size) {
  int used = snprintf(out, size, "DNS:%s,IP:127.0.0.1", kCommonName);
  // After a truncated snprintf, used exceeds size and the loop stops; the final test then reports
  // that the text does not fit.
  for (int i = 0; i < names.address_count && used >= 0 && static_cast<size_t>(used) < size; i++) {
    used += snprintf(out + used, size - static_cast<size_t>(used), ",IP:%s", names.addresses[i]);
  }
  return used >= 0 && static_cast<size_t>(used) < size;
}

// The extension is built from configuration text such as "critical,CA:FALSE" with no configuration
// database or context, and position -1 appends it.
bool add_extension(void* certificate, int nid, const char* value) {
  // Freed when this function returns, whether or not it was added.
  OwnedExtension extension(
      call<X509v3ExtConfNidFn>(kX509v3ExtConfNid)(nullptr, nullptr, nid, value));
  return extension != nullptr &&
         call<X509AddExtFn>(kX509AddExt)(certificate, extension.get(), -1) == 1;
}

// A serial number no other certificate of ours shares: a browser refuses two certificates of
// one issuer with the same number but different keys.
bool set_random_serial(void* certificate) {
  unsigned char bytes[8];
  if (call<RandBytesFn>(kRandBytes)(bytes, sizeof bytes) != 1) return false;
  uint64_t serial = 0;
  // The 8 random bytes are read big-endian into one 64-bit number.
  for (unsigned char byte : bytes) serial = serial << 8 | byte;
  // For example, bytes FF FF FF FF FF FF FF FF give 0x7FFFFFFFFFFFFFFF after the top bit is
  // cleared.
  serial &= INT64_MAX;  // positive as a signed number too
  // A serial of zero is replaced, so the number is always at least 1.
  if (serial == 0) serial = 1;
  // X509_get_serialNumber returns the certificate's own integer, so setting it changes the
  // certificate in place.
  void* integer = call<X509GetFn>(kX509GetSerialNumber)(certificate);
  return call<Asn1IntegerSetUint64Fn>(kAsn1IntegerSetUint64)(integer, serial) == 1;
}

// A length of -1 makes the library measure the text, location -1 appends the entry, and set 0
// starts a new RDN for it.
bool set_names(void* certificate) {
  void* subject = call<X509GetFn>(kX509GetSubjectName)(certificate);
  auto add_entry = call<X509NameAddEntryByTxtFn>(kX509NameAddEntryByTxt);
  return add_entry(subject, "O", kMbstringAsc,
                   reinterpret_cast<const unsigned char*>(kOrganization), -1, -1, 0) == 1 &&
         add_entry(subject, "CN", kMbstringAsc, reinterpret_cast<const unsigned char*>(kCommonName),
                   -1, -1, 0) == 1 &&
         call<X509SetFn>(kX509SetIssuerName)(certificate, subject) == 1;
}

// Both times are counted from `from`. With now = 1,000,000, notBefore becomes 996,400 and notAfter
// becomes 1,000,000 + 31,536,000 - 3,600 = 32,532,400.
bool set_validity(void* certificate, int64_t now) {
  time_t from = static_cast<time_t>(now);
  auto adjust = call<X509TimeAdjExFn>(kX509TimeAdjEx);
  return adjust(call<X509GetFn>(kX509GetmNotBefore)(certificate), 0, -kBackdateSeconds, &from) !=
             nullptr &&
         adjust(call<X509GetFn>(kX509GetmNotAfter)(certificate), kValidDays, -kBackdateSeconds,
                &from) != nullptr;
}

// The certificate's SHA-256 as "AB:CD:...:EF".
bool write_fingerprint(void* certificate, char out[kFingerprintSize]) {
  // Large enough for the library's longest digest; only 32 bytes are used.
  unsigned char digest[64];
  unsigned int length = 0;
  if (call<X509DigestFn>(kX509Digest)(certificate, call<EvpDigestFn>(kEvpSha256)(), digest,
                                      &length) != 1 ||
      length != kSha256Size) {
    return false;
  }
  size_t used = 0;
  // The first byte is written without a colon, so 32 bytes give 95 characters plus the NUL.
  for (unsigned int i = 0; i < length; i++) {
    used += static_cast<size_t>(
        snprintf(out + used, kFingerprintSize - used, i == 0 ? "%02X" : ":%02X", digest[i]));
  }
  return true;
}

// The key, then the certificate, in PEM form into out->pem.
bool write_pem(void* key, void* certificate, SelfSignedCertificate* out) {
  // A memory BIO grows as the key and certificate are written into it, one after the other.
  OwnedBio bio(call<BioNewFn>(kBioNew)(call<BioMethodFn>(kBioSMem)()));
  // With no cipher and no password the key is written unencrypted; read_pem_object later reads it
  // back without a password.
  if (bio == nullptr ||
      call<PemWriteBioPrivateKeyFn>(kPemWriteBioPrivateKey)(bio.get(), key, nullptr, nullptr, 0,
                                                            nullptr, nullptr) != 1 ||
      call<PemWriteBioX509Fn>(kPemWriteBioX509)(bio.get(), certificate) != 1) {
    return false;
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied out before the BIO is freed when this
  // function returns.
  long length = call<BioCtrlFn>(kBioCtrl)(bio.get(), kBioCtrlInfo, 0, &data);
  // A text that would not fit in out->pem is refused rather than truncated.
  if (data == nullptr || length <= 0 || length > kCertificatePemSize) return false;
  memcpy(out->pem, data, static_cast<size_t>(length));
  // out->pem is not NUL-terminated; pem_length is its only measure.
  out->pem_length = static_cast<int>(length);
  return true;
}

// ---- checking ----

// Reads the first PEM object of the reader's kind from `pem`.
void* read_pem_object(const char* pem, size_t length, CryptoFunction reader) {
  // The BIO reads the caller's bytes in place and is freed on return, while the object it yields
  // belongs to the caller.
  OwnedBio bio(call<BioNewMemBufFn>(kBioNewMemBuf)(pem, static_cast<int>(length)));
  if (bio == nullptr) return nullptr;
  // A PEM reader skips blocks of other kinds, so the key and the certificate can both be read from
  // one text.
  return call<PemReadBioFn>(reader)(bio.get(), nullptr, no_password, nullptr);
}

// Requires our organization text, the certificate's public key to match `key`, and the signature
// to check with that key; the last check proves the certificate was self-signed by the same key.
bool made_by_us(void* certificate, void* key) {
  char organization[128] = "";
  const void* subject = call<X509GetFn>(kX509GetSubjectName)(certificate);
  // Returns -1 when the subject has no organization entry, which fails the length > 0 test.
  int length = call<X509NameGetTextByNidFn>(kX509NameGetTextByNid)(
      subject, kNidOrganizationName, organization, sizeof organization);
  return length > 0 && strcmp(organization, kOrganization) == 0 &&
         call<X509CheckPrivateKeyFn>(kX509CheckPrivateKey)(certificate, key) == 1 &&
         call<X509VerifyFn>(kX509Verify)(certificate, key) == 1;
}

// For example, with min_left_s = 2,592,000 (30 days), notAfter must lie more than 30 days after
// now.
bool valid_through(void* certificate, int64_t now, int64_t min_left_s) {
  time_t start = static_cast<time_t>(now);
  time_t end = static_cast<time_t>(now + min_left_s);
  auto compare = call<X509CmpTimeFn>(kX509CmpTime);
  // -1: the time lies before (or at) the other; 1: after it; 0: unreadable.
  return compare(call<X509GetFn>(kX509Get0NotBefore)(certificate), &start) == -1 &&
         compare(call<X509GetFn>(kX509Get0NotAfter)(certificate), &end) == 1;
}

// Only the Subject Alternative Names count, as in a browser; the common name is not looked at.
bool names_cover(void* certificate, const CertificateNames& names) {
  // Without a SAN extension, the host check below could fall back to the common name; the
  // certificate is refused first.
  if (call<X509GetExtByNidFn>(kX509GetExtByNid)(certificate, kNidSubjectAltName, -1) < 0) {
    return false;
  }
  auto check_ip = call<X509CheckIpAscFn>(kX509CheckIpAsc);
  // A length of 0 makes the library take strlen of the name.
  if (call<X509CheckHostFn>(kX509CheckHost)(certificate, kCommonName, 0, kNeverCheckSubject,
                                            nullptr) != 1 ||
      check_ip(certificate, "127.0.0.1", 0) != 1) {
    return false;
  }
  // Every current address must be covered; names in the certificate that are no longer current do
  // not make it unusable.
  for (int i = 0; i < names.address_count; i++) {
    if (check_ip(certificate, names.addresses[i], 0) != 1) return false;
  }
  return true;
}

}  // namespace

// On success, out holds the PEM text and the fingerprint; on failure, error holds one line that
// says which step failed.
bool make_self_signed_certificate(const CertificateNames& names, int64_t now,
                                  SelfSignedCertificate* out, char* error, size_t error_size) {
  ErrorText error_text{error, error_size};
  if (!bind_functions(error_text)) return false;
  // Declared only after binding succeeds, because its destructor calls ERR_clear_error through the
  // table.
  ErrorQueueCleared cleared;

  // Holds the whole SAN value; with too many addresses the function fails before any key is made.
  char alternatives[1024];
  if (!alternative_names(names, alternatives, sizeof alternatives)) {
    set_error(error_text, "cannot make a certificate: too many addresses");
    return false;
  }
  OwnedKey key = make_p256_key();
  if (key == nullptr) {
    library_failure(error_text, "EC P-256 key");
    return false;
  }
  OwnedCertificate certificate(call<X509NewFn>(kX509New)());
  void* made = certificate.get();
  // The && chain stops at the first step that fails, and the certificate and key are freed on
  // return in every case.
  bool built = made != nullptr &&
               call<X509SetVersionFn>(kX509SetVersion)(made, kX509Version3) == 1 &&
               set_random_serial(made) && set_validity(made, now) && set_names(made) &&
               call<X509SetFn>(kX509SetPubkey)(made, key.get()) == 1 &&
               add_extension(made, kNidBasicConstraints, "critical,CA:FALSE") &&
               add_extension(made, kNidKeyUsage, "critical,digitalSignature") &&
               add_extension(made, kNidExtKeyUsage, "serverAuth") &&
               add_extension(made, kNidSubjectAltName, alternatives);
  if (!built) {
    library_failure(error_text, "X.509 fields");
    return false;
  }
  // Signing comes last because any later change to a field would invalidate the signature.
  if (call<X509SignFn>(kX509Sign)(made, key.get(), call<EvpDigestFn>(kEvpSha256)()) <= 0) {
    library_failure(error_text, "signature");
    return false;
  }
  if (!write_pem(key.get(), made, out) || !write_fingerprint(made, out->fingerprint)) {
    library_failure(error_text, "PEM form");
    return false;
  }
  return true;
}

// Returns failed only when the library cannot be bound; anything wrong with the text itself makes
// the certificate unusable, so the caller makes a new one.
CertificateVerdict check_self_signed_certificate(const char* pem, size_t length,
                                                 const CertificateNames& names, int64_t now,
                                                 int64_t min_left_s, SelfSignedCertificate* out,
                                                 char* error, size_t error_size) {
  ErrorText error_text{error, error_size};
  if (!bind_functions(error_text)) return CertificateVerdict::failed;
  ErrorQueueCleared cleared;
  // Rejects an empty text, and a text too long for out->pem, before it is parsed.
  if (length == 0 || length > static_cast<size_t>(kCertificatePemSize)) {
    return CertificateVerdict::unusable;
  }

  // The same text is parsed twice, once for each kind of object, which fits the
  // key-then-certificate layout that write_pem writes.
  OwnedKey key(read_pem_object(pem, length, kPemReadBioPrivateKey));
  OwnedCertificate certificate(read_pem_object(pem, length, kPemReadBioX509));
  if (key == nullptr || certificate == nullptr || !made_by_us(certificate.get(), key.get()) ||
      !valid_through(certificate.get(), now, min_left_s) ||
      !names_cover(certificate.get(), names) ||
      !write_fingerprint(certificate.get(), out->fingerprint)) {
    return CertificateVerdict::unusable;
  }
  // The caller's text is copied unchanged only after every check has passed, so out->pem holds
  // exactly what was verified.
  memcpy(out->pem, pem, length);
  out->pem_length = static_cast<int>(length);
  return CertificateVerdict::usable;
}
