// The HTTP protocol engine: connection I/O, request reading and the request loop, dispatch and
// URI mapping, error responses and the two logs.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"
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

// ---- request reading and the request loop (request_loop.cpp) ----

constexpr int kMessageSize = 100;
int measure_request_head(const char* bytes, int count);
int parse_request_head(char* bytes, int count, RequestInfo* request);
bool is_known_method(const char* method);
bool keep_alive_allowed(const Connection* connection);
bool read_next_request(Connection* connection, char message[kMessageSize]);
void serve_connection(Connection* connection);
// Resets a connection's per-request fields (also used by tests that build a request by hand).
void reset_request_fields(Connection* connection);

// ---- dispatch and URI mapping (dispatch.cpp) ----

void dispatch_request(Connection* connection);
int percent_decode(const char* source, int source_length, char* destination, int size);
void collapse_dots_and_slashes(char* text);
void map_uri_to_path(Connection* connection, char path[kPathSize], FileInfo* info);
bool is_hidden_path(const Connection* connection, const char* path);
bool find_index_file(Connection* connection, char path[kPathSize], FileInfo* info);
bool is_write_method(const RequestInfo* request);
int first_tls_listener(const ServerContext* server);
void redirect_to_tls_port(Connection* connection, int listener_index);

// ---- error responses and logs (error_log.cpp) ----

constexpr int kLogMessageSize = 8192;
extern char last_error_text[kLogMessageSize];
extern std::mutex log_lock;

void send_error_response(Connection* connection, int status, const char* reason, const char* format,
                         ...) VX_PRINTF(4, 5);
void log_error(const Connection* connection, const char* format, ...) VX_PRINTF(2, 3);
void write_access_log(const Connection* connection);
int format_bounded(const Connection* connection, char* buffer, size_t size, const char* format, ...)
    VX_PRINTF(4, 5);
int vformat_bounded(const Connection* connection, char* buffer, size_t size, const char* format,
                    va_list args);
// The process-wide connection used for messages outside a request, pointed at `server`.
Connection* placeholder_connection(ServerContext* server);
