// The HTTP floor: a connection's output and input, request reading and parsing, URI mapping,
// chunked bodies, answers that end at the close, error responses and the two logs. It sits on
// the transport floor and under access, content and dispatch.
//
// Return conventions: writes answer the bytes written (fewer only when the peer is gone);
// receives answer the bytes read, 0 or less when the peer closed, failed or ran out of time;
// parsers answer a length or count with 0 for "not complete yet" and -1 for "malformed";
// bool answers say yes or no; a `const char*` answer of nullptr means "not there". Texts of a
// RequestInfo point into the connection buffer and stay valid until the next request.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "server/transport/transport.h"
#include "server/vexora_server.h"

#define VX_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ---- connection I/O (connection_io.cpp) ----

// Writes all `length` bytes to the stream, or when it is nullptr to the socket (through the TLS
// session when there is one). Returns the bytes written.
int64_t push_bytes(FILE* stream, SocketHandle socket, void* tls_session, const char* data,
                   int64_t length);
// Writes to the connection; returns the bytes written.
uint32_t write_to_connection(Connection* connection, const void* data, uint32_t length);
// Formats into *buffer_slot (8192 bytes on entry); a longer text goes to a heap buffer that is
// left in *buffer_slot for the caller to free. Returns the text length, -1 when no memory.
int format_to_buffer(char** buffer_slot, const char* format, va_list args);
// printf to the connection, any length; returns the bytes written (0 when out of memory).
int print_to_connection(Connection* connection, const char* format, ...) VX_PRINTF(2, 3);
// print_to_connection for the head of an answer; with body_follows the head waits to leave in
// one packet with the start of the body.
int print_head_to_connection(Connection* connection, bool body_follows, const char* format, ...)
    VX_PRINTF(3, 4);
// Sends a head that is already written out; with body_follows it waits to leave in one packet
// with the start of the body. Returns the bytes written.
int send_head_to_connection(Connection* connection, bool body_follows, const char* head,
                            int length);
// Sends `length` bytes of an open file from `offset`; returns the bytes sent.
int64_t send_file_to_connection(Connection* connection, int fd, int64_t offset, int64_t length);
// Receives into buffer[*valid..size) until a whole head is there, within the request time-out
// (for the first head of a connection, within the time left after the TLS handshake). Returns
// the head's length; 0 when the buffer filled without a head; -1 when the peer closed, the
// time ran out, nothing arrived or the bytes cannot be a head. *valid counts the bytes held.
int receive_request_head(Connection* connection, char* buffer, int size, int* valid);
// Reads at most `size` bytes through the TLS session or the socket.
int receive_bytes(Connection* connection, char* buffer, int size);

// ---- the file hook for the file-system layer (uri_mapping.cpp) ----

// The connection's server file hook, as the file-system layer takes it (empty when the server
// has none).
FileProvider connection_files(const Connection* connection);

// ---- request reading and parsing (request_parser.cpp) ----

constexpr int kMessageSize = 100;
// The length of the head at the start of `bytes` (up to and with its empty line); 0 when it is
// not complete yet; -1 when a byte that no head may hold comes before its end.
int measure_request_head(const char* bytes, int count);
// Parses the head in place into `request`; returns its length as measure_request_head does,
// and -1 also for a request line without a known method and version.
int parse_request_head(char* bytes, int count, RequestInfo* request);
// The value of the first header named `name` (ASCII case ignored), or nullptr.
const char* find_header(const RequestInfo* request, const char* name);
bool is_known_method(const char* method);
// Whether the answer may say keep-alive: the server allows it, nothing asked to close, no 401,
// and the client asked for it or speaks HTTP/1.1 without saying otherwise.
bool keep_alive_allowed(const Connection* connection);
// A Content-Length that is a plain non-negative decimal number that fits 63 bits.
bool is_plain_length(const char* text);
// Whether a comma-separated header value holds `token` (ASCII case ignored, blanks trimmed).
bool has_header_token(const char* value, const char* token);
// Reads and parses the next request on the connection and works out its body's length (-1:
// unknown). false with the reason in `message` when there is none to answer.
bool read_next_request(Connection* connection, char message[kMessageSize]);
// Resets a connection's per-request fields (also used by tests that build a request by hand).
void reset_request_fields(Connection* connection);

// ---- answers that end at the close (closing_answer.cpp) ----

// Writes the status line, the header lines that `headers_format` makes (each ending in CR LF)
// and the blank line of an answer without Content-Length, sets its status and marks the
// connection to close.
void send_closing_head(Connection* connection, int status, const char* reason,
                       const char* headers_format, ...) VX_PRINTF(4, 5);

// ---- chunked request bodies (chunked_body.cpp) ----

// The state of one chunked body; a zeroed record starts a new body.
struct ChunkedDecoder {
  int state = 0;
  int line_length = 0;
  int trailer_bytes = 0;
  int64_t chunk_remaining = 0;
  int64_t total = 0;  // body bytes decoded so far
};
// Decodes the next `length` received bytes in place: the body's bytes are written to the start
// of `data` and their count returned. *used says how many input bytes belonged to the body;
// it is less than `length` only once the body has ended or turned out malformed.
int decode_chunked(ChunkedDecoder* decoder, char* data, int length, int* used);
bool chunked_done(const ChunkedDecoder* decoder);
bool chunked_malformed(const ChunkedDecoder* decoder);

// ---- URI mapping (uri_mapping.cpp) ----

// Decodes %XX escapes (others are copied as they are); returns the decoded length, -1 when the
// destination was too small for all of it. May decode in place.
int percent_decode(const char* source, int source_length, char* destination, int size);
// "\" to "/", runs of separators to one, "." and ".." segments dropped, in place.
void collapse_dots_and_slashes(char* text);
// The file-system path of the request's URI (under the document root or a rewrite), with
// `info` filled when it exists and the extra path after a script noted on the connection. A
// regular file may be kept open in info->kept_fd for its answer (release_kept_file).
void map_uri_to_path(Connection* connection, char path[kPathSize], FileInfo* info);
// Replaces a folder's path with that of its first index file; false (path unchanged) if none.
bool find_index_file(Connection* connection, char path[kPathSize], FileInfo* info);

// ---- error responses and logs (error_log.cpp) ----

constexpr int kLogMessageSize = 8192;

// Answers with `status` and a plain-text body "Error STATUS: REASON" and the formatted detail
// (no body for 1xx, 204 and 304), unless the error_filter hook takes the answer over.
void send_error_response(Connection* connection, int status, const char* reason, const char* format,
                         ...) VX_PRINTF(4, 5);
// A message about the connection's request: kept as the thread's last message, offered to the
// log_filter hook and appended to the error log when there is one.
void log_error(const Connection* connection, const char* format, ...) VX_PRINTF(2, 3);
void vlog_error(const Connection* connection, const char* format, va_list args);
// A message from outside a request (start-up, the accept thread, a worker's own set-up): logged
// for `server` without a client address or request line.
void log_server_error(ServerContext* server, const char* format, ...) VX_PRINTF(2, 3);
// The last message logged by the calling thread ("" when none), and forgetting it.
const char* last_error_message();
void clear_last_error_message();
// One line for the answered request in the access log, when there is one.
void write_access_log(const Connection* connection);
// snprintf into `buffer` that logs a cut text; returns the length written (size - 1 when cut,
// 0 on a format error).
int format_bounded(const Connection* connection, char* buffer, size_t size, const char* format, ...)
    VX_PRINTF(4, 5);
int vformat_bounded(const Connection* connection, char* buffer, size_t size, const char* format,
                    va_list args);
