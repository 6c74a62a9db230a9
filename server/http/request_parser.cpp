// Request reading and parsing: read a request head into the connection buffer, parse it in
// place into the request record, find its headers, the body's length and whether the
// connection may carry another request.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "server/http/http.h"

namespace {

const char* const kKnownMethods[] = {"GET", "POST",   "HEAD",    "CONNECT",
                                     "PUT", "DELETE", "OPTIONS", "PROPFIND"};

// Header values split off by the parser: name up to ":", value up to the line end.
void parse_header_lines(char** cursor, RequestInfo* request) {
  for (int i = 0; i < kMaxHeaders; ++i) {
    char* name = next_token(cursor, ":", " ", 0);
    char* value = next_token(cursor, "\r\n", "\r\n", 0);
    if (*name == '\0') break;
    request->headers[i].name = name;
    request->headers[i].value = value;
    request->header_count = i + 1;
  }
}

}  // namespace

bool is_plain_length(const char* text) {
  if (*text == '\0') return false;
  int64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (value > (INT64_MAX - (*p - '0')) / 10) return false;
    value = value * 10 + (*p - '0');
  }
  return true;
}

int measure_request_head(const char* bytes, int count) {
  for (int p = 0; p < count - 1; ++p) {
    unsigned char c = static_cast<unsigned char>(bytes[p]);
    if (c < 0x80 && c != '\r' && c != '\n' && (c < 0x20 || c > 0x7E)) return -1;
    if (c == '\n') {
      if (bytes[p + 1] == '\n') return p + 2;
      if (p + 1 < count - 1 && bytes[p + 1] == '\r' && bytes[p + 2] == '\n') return p + 3;
    }
  }
  return 0;
}

const char* find_header(const RequestInfo* request, const char* name) {
  int count = request->header_count < kMaxHeaders ? request->header_count : kMaxHeaders;
  for (int i = 0; i < count; ++i) {
    const HeaderField& field = request->headers[i];
    if (field.name != nullptr && compare_ignore_case(field.name, name) == 0) return field.value;
  }
  return nullptr;
}

bool is_known_method(const char* method) {
  for (const char* known : kKnownMethods) {
    if (strcmp(method, known) == 0) return true;
  }
  return false;
}

int parse_request_head(char* bytes, int count, RequestInfo* request) {
  int length = measure_request_head(bytes, count);
  if (length <= 0) return length;
  request->method = request->uri = request->version = nullptr;
  request->auth_user = nullptr;
  request->header_count = 0;
  bytes[length - 1] = '\0';

  char* cursor = bytes;
  while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r' || *cursor == '\n') ++cursor;
  request->method = next_token(&cursor, " ", " ", 0);
  request->uri = next_token(&cursor, " ", " ", 0);
  char* version = next_token(&cursor, "\r\n", "\r\n", 0);
  if (is_known_method(request->method)) {
    if (strncmp(version, "HTTP/", 5) != 0) return -1;
    request->version = version + 5;
  } else if (strncmp(request->method, "HTTP/", 5) == 0) {
    request->version = version;  // a status line sent as a request
  } else {
    return -1;
  }
  parse_header_lines(&cursor, request);
  return length;
}

bool has_header_token(const char* value, const char* token) {
  ListItem item;
  size_t token_length = strlen(token);
  while (next_list_item(&value, &item, false)) {
    // Items are cut at "," with blanks kept; a token may stand between blanks.
    const char* start = item.item;
    const char* end = item.item + item.item_length;
    while (start < end && (*start == ' ' || *start == '\t')) ++start;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (static_cast<size_t>(end - start) != token_length) continue;
    size_t i = 0;
    while (i < token_length && (start[i] | 0x20) == (token[i] | 0x20)) ++i;
    if (i == token_length) return true;
  }
  return false;
}

bool keep_alive_allowed(const Connection* connection) {
  if (connection->close_requested || connection->status == 401) return false;
  if (!connection->server->settings.keep_alive_announced) return false;
  // A list of tokens, as WebDAV clients send it ("TE, Keep-Alive"): "close" anywhere closes.
  const char* header = find_header(&connection->request, "Connection");
  if (header != nullptr) {
    if (has_header_token(header, "close")) return false;
    if (has_header_token(header, "keep-alive")) return true;
  }
  const char* version = connection->request.version;
  return version == nullptr || strcmp(version, "1.1") == 0;
}

void reset_request_fields(Connection* connection) {
  connection->extra_path = nullptr;
  connection->body_consumed = 0;
  connection->bytes_sent = 0;
  connection->status = -1;
  connection->rate_limit = 0;
  connection->head_length = 0;
  connection->close_requested = 0;
  connection->chunked_body = 0;
}

bool read_next_request(Connection* connection, char message[kMessageSize]) {
  message[0] = '\0';
  reset_request_fields(connection);
  RequestInfo& request = connection->request;
  request.method = request.uri = request.version = request.query = nullptr;
  request.header_count = 0;
  connection->body_length = -1;  // unknown until a head says otherwise

  connection->head_length = receive_request_head(
      connection, connection->buffer, connection->buffer_size, &connection->buffered_length);
  if (connection->head_length == 0 && connection->buffered_length == connection->buffer_size) {
    snprintf(message, kMessageSize, "%s", "Request Too Large");
  } else if (connection->head_length <= 0) {
    snprintf(message, kMessageSize, "%s", "Client closed connection");
  } else if (parse_request_head(connection->buffer, connection->buffered_length, &request) <= 0) {
    snprintf(message, kMessageSize, "Bad request: [%.*s]", connection->buffered_length,
             connection->buffer);
  } else {
    const char* length = find_header(&request, "Transfer-Encoding");
    if (length != nullptr) {
      // The body's end is known only to a chunked decoder, and only PUT has one: every other
      // request with a coded body answers and then closes, so that no byte of that body is
      // read as the next request.
      connection->body_length = -1;
      connection->chunked_body = compare_ignore_case(request.method, "PUT") == 0 &&
                                 has_header_token(length, "chunked") && !strchr(length, ',');
      connection->close_requested = 1;
    } else if ((length = find_header(&request, "Content-Length")) != nullptr) {
      connection->body_length = is_plain_length(length) ? strtoll(length, nullptr, 10) : -1;
    } else if (compare_ignore_case(request.method, "POST") == 0 ||
               compare_ignore_case(request.method, "PUT") == 0) {
      connection->body_length = -1;
    } else {
      connection->body_length = 0;
    }
    connection->started_at = static_cast<int64_t>(time(nullptr));
    connection->started_at_ms = monotonic_ms();
  }
  return message[0] == '\0';
}
