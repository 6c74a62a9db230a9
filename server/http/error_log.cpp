// Error responses, the error log, the access log and the bounded formatting that every fixed
// buffer of the server goes through. The two log files are opened per entry and written under
// one lock, so entries from many workers never interleave. That lock is the only state shared
// by every server of the process: the last message is kept per thread, and a message from
// outside a request names its own server.

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "server/http/http.h"

namespace {

std::mutex log_lock;
// The calling thread's last message. Start-up runs on its caller's thread, so the text it hands
// back is the message of its own failure, never one that a worker of some server wrote meanwhile.
thread_local char last_error_text[kLogMessageSize];

// Dotted text of a host-order IPv4 address.
void dotted_address(uint32_t address, char* out, size_t size) {
  in_addr in = {};
  in.s_addr = htonl(address);
  if (inet_ntop(AF_INET, &in, out, static_cast<socklen_t>(size)) == nullptr && size > 0) {
    out[0] = '\0';
  }
}

// Writes a request-derived text with control bytes as \xHH, so one entry stays one line.
void write_escaped(FILE* file, const char* text) {
  fputs(escaped(text, EscapeMode::log).c_str(), file);
}

bool has_error_log(const Connection* connection) {
  return connection != nullptr && connection->server != nullptr &&
         option(connection->server, Opt::error_log_file) != nullptr;
}

}  // namespace

const char* last_error_message() {
  return last_error_text;
}

void clear_last_error_message() {
  last_error_text[0] = '\0';
}

void vlog_error(const Connection* connection, const char* format, va_list args) {
  char message[kLogMessageSize];
  int length = vsnprintf(message, sizeof message, format, args);
  if (length < 0) message[0] = '\0';
  snprintf(last_error_text, sizeof last_error_text, "%s", message);

  if (connection == nullptr || connection->server == nullptr) return;
  const ServerHooks& hooks = connection->server->hooks;
  if (hooks.log_filter != nullptr && hooks.log_filter(connection, message) != 0) return;
  if (!has_error_log(connection)) return;

  FILE* file = fopen(option(connection->server, Opt::error_log_file), "a+");
  if (file == nullptr) return;
  char client[64];
  dotted_address(connection->request.client_ip, client, sizeof client);
  {
    std::lock_guard<std::mutex> hold(log_lock);
    fprintf(file, "[%010lu] [error] [client %s] ", static_cast<unsigned long>(time(nullptr)),
            client);
    if (connection->request.method != nullptr) {
      write_escaped(file, connection->request.method);
      fputc(' ', file);
      write_escaped(file, connection->request.uri ? connection->request.uri : "");
      fputs(": ", file);
    }
    write_escaped(file, message);
    fputc('\n', file);
    fflush(file);
  }
  fclose(file);
}

void log_error(const Connection* connection, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog_error(connection, format, args);
  va_end(args);
}

void log_server_error(ServerContext* server, const char* format, ...) {
  // A record of this call's own: no client, no request, only the server whose log it is.
  Connection reporter = {};
  reporter.server = server;
  va_list args;
  va_start(args, format);
  vlog_error(&reporter, format, args);
  va_end(args);
}

int vformat_bounded(const Connection* connection, char* buffer, size_t size, const char* format,
                    va_list args) {
  if (size == 0) return 0;
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(buffer, size, format, copy);
  va_end(copy);
  if (needed < 0) {
    log_error(connection, "%s", "vsnprintf error");
    buffer[0] = '\0';
    return 0;
  }
  if (static_cast<size_t>(needed) >= size) {
    int shown = needed < 200 ? needed : 200;
    if (static_cast<size_t>(shown) > size - 1) shown = static_cast<int>(size - 1);
    log_error(connection, "truncating vsnprintf buffer: [%.*s]", shown, buffer);
    return static_cast<int>(size - 1);
  }
  return needed;
}

int format_bounded(const Connection* connection, char* buffer, size_t size, const char* format,
                   ...) {
  va_list args;
  va_start(args, format);
  int length = vformat_bounded(connection, buffer, size, format, args);
  va_end(args);
  return length;
}

void send_error_response(Connection* connection, int status, const char* reason, const char* format,
                         ...) {
  connection->status = status;
  const ServerHooks& hooks = connection->server->hooks;
  if (hooks.error_filter != nullptr && hooks.error_filter(connection, status) == 0) return;

  char body[kLogMessageSize];
  int length = 0;
  body[0] = '\0';
  if (status > 199 && status != 204 && status != 304) {
    length = format_bounded(connection, body, sizeof body, "Error %d: %s", status, reason);
    if (length < static_cast<int>(sizeof body) - 1) {
      body[length++] = '\n';
      body[length] = '\0';
    }
    va_list args;
    va_start(args, format);
    length += vformat_bounded(connection, body + length, sizeof body - length, format, args);
    va_end(args);
  }
  // A client reads no body after HEAD, so a body sent anyway would be taken for the next
  // response: such an answer ends the connection.
  const char* method = connection->request.method;
  if (length > 0 && method != nullptr && strcmp(method, "HEAD") == 0) {
    connection->close_requested = 1;
  }
  // Head and body leave in one send: two would be two packets, the second waiting on a
  // kept-alive connection for nothing.
  char answer[kLogMessageSize + 512];
  int head =
      format_bounded(connection, answer, sizeof answer,
                     "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n", status,
                     reason, length, keep_alive_allowed(connection) ? "keep-alive" : "close");
  if (length > 0 && static_cast<size_t>(head + length) < sizeof answer) {
    std::memcpy(answer + head, body, static_cast<size_t>(length));
    int64_t sent = write_to_connection(connection, answer, static_cast<uint32_t>(head + length));
    connection->bytes_sent += sent > head ? sent - head : 0;
    return;
  }
  write_to_connection(connection, answer, static_cast<uint32_t>(head));
  if (length > 0) connection->bytes_sent += print_to_connection(connection, "%s", body);
}

void write_access_log(const Connection* connection) {
  const char* path = option(connection->server, Opt::access_log_file);
  if (path == nullptr) return;
  FILE* file = fopen(path, "a+");
  if (file == nullptr) return;

  const RequestInfo& request = connection->request;
  char date[64];
  time_t started = static_cast<time_t>(connection->started_at);
  tm local = {};
  local_calendar(&started, &local);
  if (format_calendar(date, sizeof date, "%d/%b/%Y:%H:%M:%S %z", &local) == 0) date[0] = '\0';
  char client[20];
  dotted_address(request.client_ip, client, sizeof client);
  {
    std::lock_guard<std::mutex> hold(log_lock);
    fprintf(file, "%s - ", client);
    write_escaped(file, request.auth_user ? request.auth_user : "-");
    fprintf(file, " [%s] \"", date);
    write_escaped(file, request.method ? request.method : "-");
    fputc(' ', file);
    write_escaped(file, request.uri ? request.uri : "-");
    fputs(" HTTP/", file);
    write_escaped(file, request.version ? request.version : "");
    fprintf(file, "\" %d %" PRId64, connection->status, connection->bytes_sent);
    for (const char* name : {"Referer", "User-Agent"}) {
      const char* value = find_header(&request, name);
      if (value == nullptr) {
        fputs(" -", file);
      } else {
        fputs(" \"", file);
        write_escaped(file, value);
        fputc('"', file);
      }
    }
    fputc('\n', file);
    fflush(file);
  }
  fclose(file);
}
