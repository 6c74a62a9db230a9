// HTTP Digest authentication (qop "auth", MD5) against password files of user:realm:ha1 lines.
//
// Dispatch asks authorize_request (or authorize_write_request for PUT and DELETE) about every
// request once its URI is mapped to a path, and sends send_auth_challenge's 401 when the answer
// is no. Which password file guards a request: the first protect_uri item whose URI prefix
// matches, else global_auth_file, else a ".htpasswd" in the requested folder itself. Nothing is
// remembered between requests; every request brings its own Authorization header, which counts
// only with a nonce this server made in the last few minutes and a uri that is the request's
// own target, so a header seen on the network cannot be replayed for another path or for ever.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "server/access/access.h"
#include "server/http/http.h"

namespace {

// ---- MD5 (RFC 1321) ----

struct Md5 {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t length = 0;  // bytes fed so far
  unsigned char block[64] = {};
};

constexpr uint32_t md5_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int md5_shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

uint32_t rotate_left(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

void md5_transform(Md5* md5, const unsigned char* block) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) {
    words[i] = uint32_t{block[i * 4]} | uint32_t{block[i * 4 + 1]} << 8 |
               uint32_t{block[i * 4 + 2]} << 16 | uint32_t{block[i * 4 + 3]} << 24;
  }
  uint32_t a = md5->state[0], b = md5->state[1], c = md5->state[2], d = md5->state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next_b = b + rotate_left(a + f + md5_sines[i] + words[g], md5_shifts[i]);
    a = d;
    d = c;
    c = b;
    b = next_b;
  }
  md5->state[0] += a;
  md5->state[1] += b;
  md5->state[2] += c;
  md5->state[3] += d;
}

void md5_update(Md5* md5, const unsigned char* data, size_t size) {
  size_t used = md5->length % 64;
  md5->length += size;
  while (size > 0) {
    size_t take = 64 - used < size ? 64 - used : size;
    std::memcpy(md5->block + used, data, take);
    used += take;
    data += take;
    size -= take;
    if (used == 64) {
      md5_transform(md5, md5->block);
      used = 0;
    }
  }
}

void md5_finish(Md5* md5, unsigned char digest[16]) {
  uint64_t bit_length = md5->length * 8;
  static const unsigned char padding[64] = {0x80};
  size_t used = md5->length % 64;
  md5_update(md5, padding, used < 56 ? 56 - used : 120 - used);
  unsigned char length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<unsigned char>(bit_length >> (8 * i));
  md5_update(md5, length_bytes, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      digest[i * 4 + j] = static_cast<unsigned char>(md5->state[i] >> (8 * j));
    }
  }
}

// ---- password files ----

constexpr char kPasswordFileName[] = ".htpasswd";

const char* realm_of(const Connection* connection) {
  const char* realm = option(connection->server, Opt::authentication_domain);
  return realm != nullptr ? realm : "";
}

// The header's scheme word, compared ignoring case over exactly its seven bytes.
bool starts_with_digest(const char* value) {
  static const char kScheme[] = "digest ";
  for (int i = 0; i < 7; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;  // also stops at a shorter value's NUL
  }
  return true;
}

bool is_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// One password line against the request's credentials: -1 when the line is not for this user
// and realm (or has no three fields), else the verdict of the Digest check.
int check_password_line(const Connection* connection, const AuthHeader* header, const char* line) {
  char user[256], realm[256], ha1[256];
  if (std::sscanf(line, "%255[^:]:%255[^:]:%255s", user, realm, ha1) != 3) return -1;
  if (std::strcmp(user, header->user) != 0 || std::strcmp(realm, realm_of(connection)) != 0) {
    return -1;
  }
  return check_digest_response(connection->request.method, ha1, header->uri, header->nonce,
                               header->nc, header->cnonce, header->qop, header->response);
}

// Paths are compared with protect_uri prefixes in one spelling: "\" is a separator like "/",
// a run of separators counts as one, and "." segments are left out. Dispatch maps every
// spelling of a path (/a\b, /a//b, /a/./b) to the same file, so the prefix test must see them
// as one too, or a protected file would be served through another spelling. Where the file
// system ignores case, or drops the dots and blanks that end a component (/A/b and /a./b open
// a/b), the spelling leaves out those differences as well.
struct PathReader {
  const char* text;
  size_t length;
  size_t at = 0;
  bool after_separator = false;
};

// The next byte of the path in that spelling, or -1 at its end.
int next_path_byte(PathReader* path) {
  auto separator = [path](size_t i) { return path->text[i] == '/' || path->text[i] == '\\'; };
  while (path->at < path->length) {
    char c = path->text[path->at];
    if ((c == '.' || c == ' ') && kFileNameRules.drops_trailing_dots_and_blanks) {
      size_t end = path->at;
      while (end < path->length && (path->text[end] == '.' || path->text[end] == ' ')) ++end;
      if (end == path->length || separator(end)) {
        path->at = end;
        continue;
      }
    }
    if (!separator(path->at)) {
      path->after_separator = false;
      ++path->at;
      if (kFileNameRules.ignores_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return static_cast<unsigned char>(c);
    }
    ++path->at;
    while (path->at < path->length && path->text[path->at] == '.' &&
           (path->at + 1 == path->length || separator(path->at + 1))) {
      path->at += path->at + 1 == path->length ? 1 : 2;
      while (path->at < path->length && separator(path->at)) ++path->at;
    }
    if (!path->after_separator) {
      path->after_separator = true;
      return '/';
    }
  }
  return -1;
}

bool uri_has_prefix(const char* uri, const char* key, int key_length) {
  PathReader prefix = {key, static_cast<size_t>(key_length)};
  PathReader path = {uri, std::strlen(uri)};
  for (int wanted = next_path_byte(&prefix); wanted >= 0; wanted = next_path_byte(&prefix)) {
    if (next_path_byte(&path) != wanted) return false;
  }
  return true;
}

// Opens the password file that guards `path` when no protect_uri item applies: the global
// file when one is configured, else the ".htpasswd" of the requested folder (the folder itself
// for a folder, the containing folder for a file). unreadable: one should be there but cannot
// be read (the global file is configured but will not open, or the folder's file exists but
// will not open).
enum class PasswordFile { found, none, unreadable };
PasswordFile find_password_file(Connection* connection, const char* path, const FileInfo* target,
                                FileInfo* info) {
  const char* global = option(connection->server, Opt::global_auth_file);
  if (global != nullptr) {
    if (open_path(connection_files(connection), global, "r", info)) return PasswordFile::found;
    log_error(connection, "fopen(%s): %s", global, std::strerror(info->error));
    return PasswordFile::unreadable;
  }

  size_t path_length = strnlen(path, kPathSize);
  if (path_length >= kPathSize) return PasswordFile::unreadable;  // longer than any usable path
  char folder[kPathSize];
  std::memcpy(folder, path, path_length + 1);
  // Whether the path is a folder: known to the caller who mapped it, else asked here.
  FileInfo probe = {};
  if (target == nullptr) {
    stat_path(connection_files(connection), path, &probe);
    target = &probe;
  }
  if (target->modification_time == 0 || !target->is_directory) {
    // "\" separates as well as "/": find the containing folder in the normalized form.
    normalize_separators(folder);
    char* last = std::strrchr(folder, '/');
    if (last != nullptr) {
      *last = '\0';
    } else {
      std::snprintf(folder, sizeof folder, ".");
    }
  }
  // The folder's path fits the 259-byte limit, its password file's may not: that file is
  // looked up by its whole name, which only the system's own limit can refuse.
  char name[kLongPathSize];
  size_t folder_length = std::strlen(folder);
  constexpr size_t kFileNameLength = sizeof kPasswordFileName - 1;
  if (folder_length + 1 + kFileNameLength >= sizeof name) return PasswordFile::unreadable;
  std::memcpy(name, folder, folder_length);
  name[folder_length] = '/';
  std::memcpy(name + folder_length + 1, kPasswordFileName, kFileNameLength + 1);
  if (open_long_path(connection_files(connection), name, "r", info)) return PasswordFile::found;
  // A missing file is the common case and leaves the folder open; one that is there but
  // cannot be read (a folder of that name, no permission) must not.
  return info->error == ENOENT || info->error == ENOTDIR ? PasswordFile::none
                                                         : PasswordFile::unreadable;
}

void close_password_file(FileInfo* info) {
  if (info->stream != nullptr) std::fclose(info->stream);
  info->stream = nullptr;
}

// ---- nonces ----

// The secret behind this server's nonces, chosen when the first one is made.
const char* nonce_key(ServerContext* server) {
  std::call_once(server->nonce_key_once, [server] {
    std::random_device source;
    for (int i = 0; i < 4; ++i) {
      std::snprintf(server->nonce_key + i * 8, 9, "%08x", static_cast<unsigned>(source()));
    }
  });
  return server->nonce_key;
}

// The keyed digest that follows the time in a nonce.
void nonce_digest(ServerContext* server, const char* time_text, char digest[33]) {
  const char* key = nonce_key(server);
  md5_hex(digest, key, ":", time_text, ":", key, nullptr);
}

// The verdict of the password line that decided (1: the response matches it), with the nonce's
// age taken in: a right response with an expired nonce asks for a retry.
AuthVerdict line_verdict(int matched, NonceState nonce) {
  if (matched != 1) return AuthVerdict::refused;
  return nonce == NonceState::expired ? AuthVerdict::stale : AuthVerdict::allowed;
}

}  // namespace

void md5_hex(char output[33], ...) {
  Md5 md5;
  va_list parts;
  va_start(parts, output);
  for (const char* part = va_arg(parts, const char*); part != nullptr;
       part = va_arg(parts, const char*)) {
    md5_update(&md5, reinterpret_cast<const unsigned char*>(part), std::strlen(part));
  }
  va_end(parts);

  unsigned char digest[16];
  md5_finish(&md5, digest);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    output[i * 2] = kHex[digest[i] >> 4];
    output[i * 2 + 1] = kHex[digest[i] & 0x0f];
  }
  output[32] = '\0';
}

void make_nonce(ServerContext* server, int64_t time, char nonce[kNonceSize]) {
  char time_text[24];
  std::snprintf(time_text, sizeof time_text, "%lu", static_cast<unsigned long>(time));
  char digest[33];
  nonce_digest(server, time_text, digest);
  std::snprintf(nonce, kNonceSize, "%s%s", time_text, digest);
}

NonceState check_nonce(ServerContext* server, const char* nonce, int64_t now) {
  if (nonce == nullptr) return NonceState::forged;
  // The digest is the last 32 characters; before it stand the digits of the time.
  size_t length = std::strlen(nonce);
  if (length <= 32 || length - 32 >= 20) return NonceState::forged;
  size_t digits = length - 32;
  for (size_t i = 0; i < digits; ++i) {
    if (nonce[i] < '0' || nonce[i] > '9') return NonceState::forged;
  }
  char time_text[24];
  std::memcpy(time_text, nonce, digits);
  time_text[digits] = '\0';
  char digest[33];
  nonce_digest(server, time_text, digest);
  if (std::strcmp(digest, nonce + digits) != 0) return NonceState::forged;
  // Nineteen digits at most fit 64 bits; a nonce made in the future is forged as well.
  uint64_t made = std::strtoull(time_text, nullptr, 10);
  if (now < 0 || made > static_cast<uint64_t>(now)) return NonceState::forged;
  return static_cast<uint64_t>(now) - made > static_cast<uint64_t>(server->nonce_lifetime_s)
             ? NonceState::expired
             : NonceState::fresh;
}

// Parses `Authorization: Digest name=value, name="quoted value", ...` into `header`; the
// values live in `buffer`. Parameter names are case-sensitive, unknown ones are ignored.
int read_digest_params(Connection* connection, char buffer[kAuthBufferSize], AuthHeader* header) {
  *header = AuthHeader{};
  const char* value = find_header(&connection->request, "Authorization");
  if (value == nullptr || !starts_with_digest(value)) return 0;
  std::snprintf(buffer, kAuthBufferSize, "%s", value + 7);

  char* cursor = buffer;
  for (;;) {
    while (is_white_space(*cursor)) ++cursor;
    char* name = next_token(&cursor, "=", " ", '\0');
    char* parameter;
    if (*cursor == '"') {
      ++cursor;
      parameter = next_token(&cursor, "\"", " ", '\\');
      if (*cursor == ',') ++cursor;
    } else {
      parameter = next_token(&cursor, ", ", " ", '\0');
    }
    if (*name == '\0') break;

    if (std::strcmp(name, "username") == 0) {
      header->user = parameter;
    } else if (std::strcmp(name, "cnonce") == 0) {
      header->cnonce = parameter;
    } else if (std::strcmp(name, "response") == 0) {
      header->response = parameter;
    } else if (std::strcmp(name, "uri") == 0) {
      header->uri = parameter;
    } else if (std::strcmp(name, "qop") == 0) {
      header->qop = parameter;
    } else if (std::strcmp(name, "nc") == 0) {
      header->nc = parameter;
    } else if (std::strcmp(name, "nonce") == 0) {
      header->nonce = parameter;
    }
  }
  if (header->user == nullptr) return 0;

  std::free(connection->request.auth_user);
  connection->request.auth_user = duplicate_string(header->user);
  return 1;
}

// The response the client computed from the password, checked with the nonce, nc, cnonce and
// qop as it sent them; whether the nonce is one of ours is the caller's question.
int check_digest_response(const char* method, const char* ha1, const char* uri, const char* nonce,
                          const char* nc, const char* cnonce, const char* qop,
                          const char* response) {
  if (method == nullptr || ha1 == nullptr || uri == nullptr || nonce == nullptr || nc == nullptr ||
      cnonce == nullptr || qop == nullptr || response == nullptr || std::strlen(response) != 32) {
    return 0;
  }
  char ha2[33], expected[33];
  md5_hex(ha2, method, ":", uri, nullptr);
  md5_hex(expected, ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2, nullptr);
  return compare_ignore_case(response, expected) == 0 ? 1 : 0;
}

// The first line for the header's user and the server's realm decides. Lines hold at most 255
// bytes: from a file the rest of a longer line is read as the next line; from memory it is cut.
// The header must name the request's own target and carry a nonce this server made; one that
// has expired with a right response asks the client to retry with a fresh nonce.
AuthVerdict authorize_with_file(Connection* connection, FileInfo* password_file) {
  char buffer[kAuthBufferSize];
  AuthHeader header;
  if (!read_digest_params(connection, buffer, &header)) return AuthVerdict::refused;
  const char* target =
      connection->request_target != nullptr ? connection->request_target : connection->request.uri;
  if (header.uri == nullptr || target == nullptr || std::strcmp(header.uri, target) != 0) {
    return AuthVerdict::refused;
  }
  NonceState nonce =
      check_nonce(connection->server, header.nonce, static_cast<int64_t>(std::time(nullptr)));
  if (nonce == NonceState::forged) return AuthVerdict::refused;

  char line[256];
  if (password_file->memory_data != nullptr) {
    const char* text = password_file->memory_data;
    const char* end = text + (password_file->size > 0 ? password_file->size : 0);
    while (text < end) {
      const char* feed = static_cast<const char*>(std::memchr(text, '\n', end - text));
      const char* line_end = feed != nullptr ? feed : end;
      size_t length = static_cast<size_t>(line_end - text);
      if (length > sizeof line - 1) length = sizeof line - 1;
      std::memcpy(line, text, length);
      line[length] = '\0';
      int verdict = check_password_line(connection, &header, line);
      if (verdict >= 0) return line_verdict(verdict, nonce);
      text = feed != nullptr ? feed + 1 : end;
    }
  } else if (password_file->stream != nullptr) {
    while (std::fgets(line, sizeof line, password_file->stream) != nullptr) {
      int verdict = check_password_line(connection, &header, line);
      if (verdict >= 0) return line_verdict(verdict, nonce);
    }
  }
  return AuthVerdict::refused;
}

void open_password_file(Connection* connection, const char* path, FileInfo* info) {
  find_password_file(connection, path, nullptr, info);
}

// A request for which no password file exists is allowed. A password file that is configured
// (global_auth_file, or the first protect_uri item that matches) but cannot be opened refuses
// the request: a protection must not vanish because its file went missing.
AuthVerdict authorize_request(Connection* connection, const char* path, const FileInfo* target) {
  FileInfo file = {};
  const char* uri = connection->request.uri != nullptr ? connection->request.uri : "";

  bool protected_by_uri = false;
  const char* list = option(connection->server, Opt::protect_uri);
  ListItem item;
  while (next_list_item(&list, &item, true)) {
    if (!uri_has_prefix(uri, item.item, item.item_length)) continue;
    char name[kPathSize];
    format_bounded(connection, name, sizeof name, "%.*s", item.value_length,
                   item.value != nullptr ? item.value : "");
    if (!open_path(connection_files(connection), name, "r", &file)) {
      log_error(connection, "Can't open %s: %s", name, std::strerror(file.error));
      return AuthVerdict::refused;
    }
    protected_by_uri = true;
    break;
  }

  if (!protected_by_uri) {
    PasswordFile found = find_password_file(connection, path, target, &file);
    if (found == PasswordFile::unreadable) return AuthVerdict::refused;
    if (found == PasswordFile::none) return AuthVerdict::allowed;
  }
  AuthVerdict result = authorize_with_file(connection, &file);
  close_password_file(&file);
  return result;
}

AuthVerdict authorize_write_request(Connection* connection) {
  const char* name = option(connection->server, Opt::put_delete_auth_file);
  if (name == nullptr) return AuthVerdict::refused;
  FileInfo file = {};
  if (!open_path(connection_files(connection), name, "r", &file)) return AuthVerdict::refused;
  AuthVerdict result = authorize_with_file(connection, &file);
  close_password_file(&file);
  return result;
}

void send_auth_challenge(Connection* connection, AuthVerdict verdict) {
  connection->status = 401;
  char nonce[kNonceSize];
  make_nonce(connection->server, static_cast<int64_t>(std::time(nullptr)), nonce);
  // The connection ends after a challenge; an HTTP/1.1 client not told so would send its
  // credentials down the closing connection.
  print_to_connection(connection,
                      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n"
                      "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%s\"%s\r\n\r\n",
                      realm_of(connection), nonce,
                      verdict == AuthVerdict::stale ? ", stale=true" : "");
}
