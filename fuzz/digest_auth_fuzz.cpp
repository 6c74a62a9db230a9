// Digest authentication as a client drives it: the Authorization header's parameters
// (read_digest_params), the nonce (check_nonce), the response check (check_digest_response)
// and the password-file walk (authorize_with_file) over a password file held in memory and the
// same file as a stream.
//
// Input: the request method, a line feed, the Authorization header value, a line feed, then
// the password file's text. In the header value "@nonce@" becomes a nonce the server just made
// and "@old@" one made long ago, so that inputs get past the nonce check to the password file.
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "platform/platform.h"
#include "server/access/access.h"
#include "server/http/http.h"

namespace {

const char kRealm[] = "fuzz.realm";

bool inside(const char* text, const char* begin, size_t size) {
  return text == nullptr || (text >= begin && text + std::strlen(text) < begin + size);
}

// Texts that a quoted parameter value carries unchanged: no quote, backslash, comma, blank
// or control byte.
bool plain(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p <= ' ' || *p == '"' || *p == '\\' || *p == ',' || *p == ':' || *p == 0x7F) return false;
  }
  return true;
}

std::string replace_all(std::string text, const std::string& mark, const std::string& by) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
  return text;
}

std::string nonce_made(ServerContext* server, int64_t time) {
  char nonce[kNonceSize];
  make_nonce(server, time, nonce);
  return nonce;
}

// A request with that method and Authorization value, for the target `uri`.
struct Request {
  std::string method;
  std::string authorization;
  std::string target;
  Connection connection = {};
  Request(ServerContext* server, std::string method_text, std::string value, std::string uri)
      : method(std::move(method_text)), authorization(std::move(value)), target(std::move(uri)) {
    connection.server = server;
    connection.request.method = method.data();
    connection.request.uri = target.data();
    connection.request.headers[0].name = const_cast<char*>("Authorization");
    connection.request.headers[0].value = authorization.data();
    connection.request.header_count = 1;
  }
  ~Request() { std::free(connection.request.auth_user); }
};

int number(AuthVerdict verdict) {
  return verdict == AuthVerdict::allowed ? 1 : verdict == AuthVerdict::stale ? 2 : 0;
}

int authorize_from_memory(Connection* connection, const std::string& text) {
  // Exactly the file's bytes on the heap, without a terminator, as a hook would hand them.
  std::unique_ptr<char[]> bytes(new char[text.size() + 1]);
  std::memcpy(bytes.get(), text.data(), text.size());
  FileInfo file = {};
  file.memory_data = bytes.get();
  file.size = static_cast<int64_t>(text.size());
  return number(authorize_with_file(connection, &file));
}

int authorize_from_stream(Connection* connection, const std::string& text) {
  FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (stream == nullptr) return -1;
  FileInfo file = {};
  file.stream = stream;
  int result = number(authorize_with_file(connection, &file));
  std::fclose(stream);
  return result;
}

// Lines short enough that the stream and the memory reading see the same lines.
bool short_lines(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > 200) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3 * static_cast<size_t>(kAuthBufferSize)) return 0;
  static ServerContext* server = options_only_context({{Opt::authentication_domain, kRealm}});
  size_t offset = 0;
  std::string method = take_line(data, size, &offset);
  std::string value = take_line(data, size, &offset);
  std::string password_text = take_rest(data, size, offset);
  if (method.empty()) method = "GET";
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  value = replace_all(value, "@nonce@", nonce_made(server, now));
  value = replace_all(value, "@old@", nonce_made(server, now - 100000));

  // The parameters as parsed; every field points into the work buffer. The request's target is
  // the uri parameter, so that the header can pass.
  Request first(server, method, value, "/");
  std::unique_ptr<char[]> buffer(new char[kAuthBufferSize]);
  AuthHeader header;
  read_digest_params(&first.connection, buffer.get(), &header);
  Request request(server, method, value, header.uri != nullptr ? header.uri : "/");
  int found = read_digest_params(&request.connection, buffer.get(), &header);
  FUZZ_CHECK(found == 0 || found == 1);
  for (const char* field : {header.user, header.uri, header.cnonce, header.response, header.qop,
                            header.nc, header.nonce}) {
    FUZZ_CHECK(inside(field, buffer.get(), kAuthBufferSize));
  }
  if (found == 1) {
    FUZZ_CHECK(header.user != nullptr && request.connection.request.auth_user != nullptr);
    FUZZ_CHECK(std::strcmp(header.user, request.connection.request.auth_user) == 0);
  }

  // The nonce: whatever the client wrote, one of the three states.
  NonceState state = check_nonce(server, header.nonce, now);
  FUZZ_CHECK(state == NonceState::fresh || state == NonceState::expired ||
             state == NonceState::forged);
  if (state != NonceState::forged) {
    // One changed bit anywhere, in the time or in the digest, makes it a forgery.
    std::string altered = header.nonce;
    altered[altered.size() / 2] ^= 1;
    FUZZ_CHECK(check_nonce(server, altered.c_str(), now) == NonceState::forged);
  }

  // The password file, read from memory and as a stream.
  int from_memory = authorize_from_memory(&request.connection, password_text);
  FUZZ_CHECK(from_memory >= 0 && from_memory <= 2);
  int from_stream = authorize_from_stream(&request.connection, password_text);
  if (from_stream >= 0 && short_lines(password_text) &&
      password_text.find('\0') == std::string::npos) {
    FUZZ_CHECK(from_stream == from_memory);
  }

  // The right response is accepted in either case, a wrong one never; the method's bytes
  // take part, so the method must not contain a NUL.
  if (found == 1 && header.uri && header.nonce && header.nc && header.cnonce && header.qop &&
      method.find('\0') == std::string::npos) {
    const char* ha1 = "8d2d6c12fd15e5d5e2b7e6a7d3c1b0a9";
    char ha2[33], right[33];
    md5_hex(ha2, method.c_str(), ":", header.uri, nullptr);
    md5_hex(right, ha1, ":", header.nonce, ":", header.nc, ":", header.cnonce, ":", header.qop, ":",
            ha2, nullptr);
    FUZZ_CHECK(check_digest_response(method.c_str(), ha1, header.uri, header.nonce, header.nc,
                                     header.cnonce, header.qop, right) == 1);
    std::string upper = right;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    FUZZ_CHECK(check_digest_response(method.c_str(), ha1, header.uri, header.nonce, header.nc,
                                     header.cnonce, header.qop, upper.c_str()) == 1);
    std::string wrong = right;
    wrong[7] = wrong[7] == '0' ? '1' : '0';
    FUZZ_CHECK(check_digest_response(method.c_str(), ha1, header.uri, header.nonce, header.nc,
                                     header.cnonce, header.qop, wrong.c_str()) == 0);
    FUZZ_CHECK(check_digest_response(method.c_str(), ha1, header.uri, header.nonce, header.nc,
                                     header.cnonce, header.qop, (upper + "0").c_str()) == 0);

    // The same credentials written by a well-behaved client pass against a file holding the
    // user's line, and fail against one whose line names another realm.
    // (A password line holds at most 255 bytes, so the user name must leave room.)
    if (plain(header.user) && std::strlen(header.user) < 100 && plain(header.uri) &&
        plain(header.nc) && plain(header.cnonce) && plain(header.qop) && plain(method.c_str())) {
      std::string line = std::string(header.user) + ":" + kRealm + ":" + ha1 + "\n";
      std::string other_realm = std::string(header.user) + ":other:" + ha1 + "\n";
      struct Case {
        int64_t made;
        int verdict;  // with the right password line
      };
      for (Case c : {Case{now, 1}, Case{now - 100000, 2}, Case{now + 100000, 0}}) {
        std::string nonce = nonce_made(server, c.made);
        char signed_response[33];
        md5_hex(signed_response, ha1, ":", nonce.c_str(), ":", header.nc, ":", header.cnonce, ":",
                header.qop, ":", ha2, nullptr);
        std::string clean = std::string("Digest username=\"") + header.user + "\", realm=\"" +
                            kRealm + "\", nonce=\"" + nonce + "\", uri=\"" + header.uri +
                            "\", qop=" + header.qop + ", nc=" + header.nc + ", cnonce=\"" +
                            header.cnonce + "\", response=\"" + signed_response + "\"";
        Request again(server, method, clean, header.uri);
        FUZZ_CHECK(authorize_from_memory(&again.connection, line) == c.verdict);
        FUZZ_CHECK(authorize_from_stream(&again.connection, line) == c.verdict);
        FUZZ_CHECK(authorize_from_memory(&again.connection, other_realm) == 0);
        // The same header for another target never passes.
        Request elsewhere(server, method, clean, std::string(header.uri) + "x");
        FUZZ_CHECK(authorize_from_memory(&elsewhere.connection, line) == 0);
      }
    }
  }
  return 0;
}
