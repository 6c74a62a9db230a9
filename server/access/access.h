// Access control: Digest authentication against password files, and the IP access list.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "server/vexora_server.h"

// ---- Digest authentication (digest_auth.cpp) ----

// MD5 of the concatenated strings (list ended by nullptr) as 32 lower-case hex digits.
void md5_hex(char output[33], ...);

struct AuthHeader {
  char* user;
  char* uri;
  char* cnonce;
  char* response;
  char* qop;
  char* nc;
  char* nonce;
};

constexpr int kAuthBufferSize = 8192;
int read_digest_params(Connection* connection, char buffer[kAuthBufferSize], AuthHeader* header);
int check_digest_response(const char* method, const char* ha1, const char* uri, const char* nonce,
                          const char* nc, const char* cnonce, const char* qop,
                          const char* response);
// What the credentials of a request earn it: access, a challenge, or a challenge that says the
// password was right but the nonce has expired (the client retries without asking its user).
enum class AuthVerdict { allowed, refused, stale };
AuthVerdict authorize_with_file(Connection* connection, FileInfo* password_file);
void open_password_file(Connection* connection, const char* path, FileInfo* info);
// target: what dispatch found at `path` (nullptr: look it up).
AuthVerdict authorize_request(Connection* connection, const char* path,
                              const FileInfo* target = nullptr);
AuthVerdict authorize_write_request(Connection* connection);
void send_auth_challenge(Connection* connection, AuthVerdict verdict);

// A nonce is the decimal time it was made followed by a keyed digest of that time; only this
// server can make one, and it says itself how old it is.
constexpr int kNonceSize = 64;
enum class NonceState { fresh, expired, forged };
void make_nonce(ServerContext* server, int64_t time, char nonce[kNonceSize]);
NonceState check_nonce(ServerContext* server, const char* nonce, int64_t now);

// ---- IP access control list (access_list.cpp) ----

int parse_subnet(const char* text, uint32_t* network, uint32_t* mask);
// What the access list says of a peer; malformed: the list cannot be read (reported).
enum class AclVerdict { allowed, refused, malformed };
AclVerdict acl_verdict(ServerContext* server, uint32_t address);
