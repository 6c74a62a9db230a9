// The HTTP protocol engine: connection I/O, request reading and the request loop, dispatch and
// URI mapping, error responses and the two logs.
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

int64_t push_bytes(FILE* stream, int socket, void* tls_session, const char* data, int64_t length);
uint32_t write_to_connection(Connection* connection, const void* data, uint32_t length);
// Formats into *buffer_slot (8192 bytes on entry); a longer text goes to a heap buffer that is
// left in *buffer_slot for the caller to free. Returns the text length, -1 when no memory.
int format_to_buffer(char** buffer_slot, const char* format, va_list args);
int print_to_connection(Connection* connection, const char* format, ...) VX_PRINTF(2, 3);
int receive_request_head(Connection* connection, char* buffer, int size, int* valid);
// Reads at most `size` bytes through the TLS session or the socket.
int receive_bytes(Connection* connection, char* buffer, int size);

// ---- the file hook for the file-system layer (uri_mapping.cpp) ----

// The connection's server file hook, as the file-system layer takes it (empty when the server
// has none).
FileProvider connection_files(const Connection* connection);

// ---- request reading and parsing (request_parser.cpp) ----

constexpr int kMessageSize = 100;
int measure_request_head(const char* bytes, int count);
int parse_request_head(char* bytes, int count, RequestInfo* request);
// The value of the first header named `name` (ASCII case ignored), or nullptr.
const char* find_header(const RequestInfo* request, const char* name);
bool is_known_method(const char* method);
bool keep_alive_allowed(const Connection* connection);
// A Content-Length that is a plain non-negative decimal number that fits 63 bits.
bool is_plain_length(const char* text);
// Whether a comma-separated header value holds `token` (ASCII case ignored, blanks trimmed).
bool has_header_token(const char* value, const char* token);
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

int percent_decode(const char* source, int source_length, char* destination, int size);
void collapse_dots_and_slashes(char* text);
void map_uri_to_path(Connection* connection, char path[kPathSize], FileInfo* info);
bool find_index_file(Connection* connection, char path[kPathSize], FileInfo* info);

// ---- error responses and logs (error_log.cpp) ----

constexpr int kLogMessageSize = 8192;

void send_error_response(Connection* connection, int status, const char* reason, const char* format,
                         ...) VX_PRINTF(4, 5);
void log_error(const Connection* connection, const char* format, ...) VX_PRINTF(2, 3);
void vlog_error(const Connection* connection, const char* format, va_list args);
// A message from outside a request (start-up, the accept thread, a worker's own set-up): logged
// for `server` without a client address or request line.
void log_server_error(ServerContext* server, const char* format, ...) VX_PRINTF(2, 3);
// The last message logged by the calling thread ("" when none), and forgetting it.
const char* last_error_message();
void clear_last_error_message();
void write_access_log(const Connection* connection);
int format_bounded(const Connection* connection, char* buffer, size_t size, const char* format, ...)
    VX_PRINTF(4, 5);
int vformat_bounded(const Connection* connection, char* buffer, size_t size, const char* format,
                    va_list args);
