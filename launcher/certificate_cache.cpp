// The certificate behind -cert=auto: one self-signed certificate per user, kept in the user's
// cache folder and used again at every start while it stays valid long enough and names every
// address the computer has now, so that a phone that accepted it once keeps accepting it. A
// cache file that cannot be read, is damaged or is not ours is replaced; a cache folder that
// cannot be written leaves the new certificate in a private temporary file for this run.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/launcher.h"
#include "platform/platform.h"

namespace {

constexpr const char* kCacheFolderName = "vexora-server";
constexpr const char* kCertificateFileName = "certificate.pem";

// The file's bytes, when it is a private file of this user that fits the buffer; else -1.
int read_cache_file(const char* path, char* out, size_t size) {
  if (!is_private_file(path)) return -1;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  size_t length = std::fread(out, 1, size, file);
  bool whole = std::feof(file) != 0 && std::ferror(file) == 0;
  std::fclose(file);
  return whole ? static_cast<int>(length) : -1;  // a file that fills the buffer is too long
}

bool copy_path(char* out, const char* path) {
  int written = std::snprintf(out, kCertificatePathSize, "%s", path);
  return written >= 0 && written < kCertificatePathSize;
}

}  // namespace

bool prepare_auto_certificate(int64_t now, AutoCertificate* out, char* error, size_t error_size) {
  enumerate_interfaces();
  CertificateNames names{interface_list, interface_count};
  SelfSignedCertificate certificate;

  char folder[kCertificatePathSize] = "";
  char path[kCertificatePathSize] = "";
  int folder_error = user_cache_folder(kCacheFolderName, folder, sizeof folder);
  bool folder_known = folder_error == 0;
  if (folder_error == 0) {
    int written = std::snprintf(path, sizeof path, "%s/%s", folder, kCertificateFileName);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) folder_error = ENAMETOOLONG;
  }
  if (folder_error == 0) {
    char cached[kCertificatePemSize + 1];
    int length = read_cache_file(path, cached, sizeof cached);
    if (length > 0) {
      CertificateVerdict verdict = check_self_signed_certificate(
          cached, static_cast<size_t>(length), names, now, kCertificateMinLeftSeconds, &certificate,
          error, error_size);
      if (verdict == CertificateVerdict::failed) return false;
      if (verdict == CertificateVerdict::usable) {
        out->origin = CertificateOrigin::reused;
        std::snprintf(out->fingerprint, sizeof out->fingerprint, "%s", certificate.fingerprint);
        return copy_path(out->path, path);
      }
    }
  }

  if (!make_self_signed_certificate(names, now, &certificate, error, error_size)) return false;
  std::snprintf(out->fingerprint, sizeof out->fingerprint, "%s", certificate.fingerprint);
  size_t pem_length = static_cast<size_t>(certificate.pem_length);
  if (folder_error == 0) folder_error = make_private_folder(folder);
  if (folder_error == 0) folder_error = replace_private_file(path, certificate.pem, pem_length);
  if (folder_error == 0) {
    out->origin = CertificateOrigin::made;
    return copy_path(out->path, path);
  }

  out->origin = CertificateOrigin::temporary;
  if (folder_known) {
    std::snprintf(out->cache_problem, sizeof out->cache_problem, "cannot keep it in %s: %s", folder,
                  std::strerror(folder_error));
  } else {
    std::snprintf(out->cache_problem, sizeof out->cache_problem,
                  "no cache folder: neither XDG_CACHE_HOME nor HOME is set");
  }
  int temporary_error =
      write_private_temporary_file(kCacheFolderName, kCertificateFileName, certificate.pem,
                                   pem_length, out->path, sizeof out->path);
  if (temporary_error != 0) {
    std::snprintf(error, error_size, "cannot write the certificate: %s (%s)",
                  std::strerror(temporary_error), out->cache_problem);
    return false;
  }
  return true;
}

void print_certificate_report(const AutoCertificate& certificate) {
  if (certificate.origin == CertificateOrigin::temporary) {
    std::printf("HTTPS certificate (self-signed, for this run only; %s):\n",
                certificate.cache_problem);
  } else if (certificate.origin == CertificateOrigin::reused) {
    std::printf("HTTPS certificate (self-signed, kept from an earlier start):\n");
  } else {
    std::printf("HTTPS certificate (self-signed, made now and kept for later starts):\n");
  }
  std::printf("  %s\n  SHA-256 fingerprint: %s\n\n\n", certificate.path, certificate.fingerprint);
}
