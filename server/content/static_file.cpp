// Static file responses: the conditional check that allows a 304, the response head with its
// validators, cache and CORS headers, a single byte range, and the body from disk or memory.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>

#include "server/content/content.h"
#include "server/http/http.h"

constexpr int kHeaderTextSize = 64;

static const char kNoCacheBlock[] =
    "Cache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\n";
static const char kCorsLine[] = "Access-Control-Allow-Origin: *\r\n";
static const char kFileResponseHead[] =
    "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: %s\r\n%s%sContent-Type: %.*s\r\n"
    "Content-Length: %" PRId64 "\r\nConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n";

// A file answer's head, written piece by piece in the order of kFileResponseHead: heads are
// many, and a formatted print costs more than the file's own system calls. A head that does
// not fit (an extra MIME type of great length) is printed the general way instead.
struct FileHead {
  char text[1024];
  size_t used = 0;
  bool fits = true;
};

static void put(FileHead* head, const char* data, size_t length) {
  if (!head->fits || length > sizeof head->text - head->used) {
    head->fits = false;
    return;
  }
  std::memcpy(head->text + head->used, data, length);
  head->used += length;
}

static void put(FileHead* head, const char* text) {
  put(head, text, std::strlen(text));
}

static void put_decimal(FileHead* head, int64_t value) {
  char digits[24];
  put(head, digits, write_decimal(digits, value < 0 ? 0 : value));
}

int scan_byte_range(const char* text, int64_t* first, int64_t* last) {
  static const char kUnit[] = "bytes=";
  if (text == nullptr || std::strncmp(text, kUnit, sizeof kUnit - 1) != 0) return 0;
  const char* cursor = text + sizeof kUnit - 1;
  if (!scan_decimal(&cursor, first)) return 0;
  if (*cursor != '-') return 1;
  ++cursor;
  return scan_decimal(&cursor, last) ? 2 : 1;
}

// "\"" lowercase hex of the low 32 bits of the modification time "." decimal size "\"",
// written without printf: every file answer and every revalidation makes one.
static void format_entity_tag(char tag[kHeaderTextSize], const FileInfo* info) {
  static_assert(kHeaderTextSize >= 1 + 8 + 1 + 19 + 2, "an entity tag fits");
  uint32_t time = static_cast<uint32_t>(info->modification_time);
  char* out = tag;
  *out++ = '"';
  int digits = 1;
  while (digits < 8 && (time >> (4 * digits)) != 0) ++digits;
  for (int i = digits - 1; i >= 0; --i) *out++ = "0123456789abcdef"[(time >> (4 * i)) & 15];
  *out++ = '.';
  out += write_decimal(out, info->size > 0 ? info->size : 0);
  *out++ = '"';
  *out = '\0';
}

bool client_copy_is_current(const FileInfo* info, const Connection* connection) {
  const char* modified_since = find_header(&connection->request, "If-Modified-Since");
  const char* none_match = find_header(&connection->request, "If-None-Match");
  char tag[kHeaderTextSize];
  format_entity_tag(tag, info);
  // While no-cache is on the client must always fetch the file anew.
  if (connection->server->send_no_cache) return false;
  if (none_match != nullptr && compare_ignore_case(none_match, tag) == 0) return true;
  if (modified_since == nullptr) return false;
  return info->modification_time <= parse_http_date(modified_since);
}

// "app..." and "text..." types count as textual for the no-cache policy.
static bool is_textual_type(const char* type, int length) {
  return (length >= 3 && std::strncmp(type, "app", 3) == 0) ||
         (length >= 4 && std::strncmp(type, "text", 4) == 0);
}

void send_file_response(const char* path, Connection* connection, FileInfo* info) {
  ServerContext* server = connection->server;
  int64_t now = static_cast<int64_t>(time(nullptr));
  int type_length = 0;
  const char* type = resolve_mime_type(server, path, &type_length);

  int status = 200;
  const char* reason = "OK";
  int64_t content_length = info->size;
  int64_t body_offset = 0;
  // Three 64-bit numbers with their words need more than the 64 bytes of the other texts: a
  // cut line would lose its line end and run into the next header.
  char range_line[kHeaderTextSize + 32] = "";
  connection->status = status;

  // Content from the file hook is in memory; a file is read by position from a descriptor,
  // and its size and time (so its entity tag) are the ones the open file has now: a file
  // replaced since it was looked up is answered whole, under its own tag.
  ReadableFile file;
  if (info->memory_data == nullptr) {
    int error = take_kept_file(info, &file) ? 0 : open_readable_file(path, &file);
    if (error != 0) {
      send_error_response(connection, 500, "Internal Server Error", "fopen(%s): %s", path,
                          strerror(error));
      return;
    }
    info->size = file.size;
    info->modification_time = file.modification_time;
    content_length = file.size;
  }

  int64_t first = 0;
  int64_t last = 0;
  int positions = scan_byte_range(find_header(&connection->request, "Range"), &first, &last);
  if (positions >= 1 && first >= 0 && (positions == 1 || last >= 0)) {
    if (first >= info->size || (positions == 2 && first > last)) {
      // Nothing of the file lies in the range: say so and send only the size.
      status = 416;
      reason = "Range Not Satisfiable";
      content_length = 0;
      snprintf(range_line, sizeof range_line, "Content-Range: bytes */%" PRId64 "\r\n", info->size);
    } else {
      status = 206;
      reason = "Partial Content";
      if (positions == 2) {
        if (last > info->size - 1) last = info->size - 1;
        content_length = last - first + 1;
      } else {
        content_length = info->size - first;
      }
      body_offset = first;
      snprintf(range_line, sizeof range_line,
               "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", first,
               first + content_length - 1, info->size);
    }
    connection->status = status;
  }

  char date[kDateBufferSize];
  char last_modified[kDateBufferSize];
  char tag[kHeaderTextSize];
  format_http_date(date, now);
  format_http_date(last_modified, info->modification_time);
  format_entity_tag(tag, info);

  const char* cache_block = "";
  if (server->send_no_cache &&
      (!server->no_cache_textual_only || is_textual_type(type, type_length))) {
    cache_block = kNoCacheBlock;
    // Report the file as modified now, so that no cache keeps an older copy.
    std::memcpy(last_modified, date, sizeof date);
  }
  const char* cors_line = server->send_cors ? kCorsLine : "";
  const char* connection_value = keep_alive_allowed(connection) ? "keep-alive" : "close";

  bool with_body = std::strcmp(connection->request.method, "HEAD") != 0 && content_length > 0;
  FileHead head;
  put(&head, "HTTP/1.1 ");
  put_decimal(&head, status);
  put(&head, " ");
  put(&head, reason);
  put(&head, "\r\nDate: ");
  put(&head, date);
  put(&head, "\r\nLast-Modified: ");
  put(&head, last_modified);
  put(&head, "\r\nEtag: ");
  put(&head, tag);
  put(&head, "\r\n");
  put(&head, cache_block);
  put(&head, cors_line);
  put(&head, "Content-Type: ");
  put(&head, type, static_cast<size_t>(type_length));
  put(&head, "\r\nContent-Length: ");
  put_decimal(&head, content_length);
  put(&head, "\r\nConnection: ");
  put(&head, connection_value);
  put(&head, "\r\nAccept-Ranges: bytes\r\n");
  put(&head, range_line);
  put(&head, "\r\n");
  if (head.fits) {
    send_head_to_connection(connection, with_body, head.text, static_cast<int>(head.used));
  } else {
    print_head_to_connection(connection, with_body, kFileResponseHead, status, reason, date,
                             last_modified, tag, cache_block, cors_line, type_length, type,
                             content_length, connection_value, range_line);
  }
  if (with_body) send_file_body(connection, info, &file, body_offset, content_length);
  close_readable_file(&file);
}

void send_file_body(Connection* connection, const FileInfo* info, const ReadableFile* file,
                    int64_t offset, int64_t length) {
  if (length <= 0 || offset < 0) return;

  if (info->memory_data != nullptr && info->size > 0) {
    if (offset >= info->size) return;
    if (length > info->size - offset) length = info->size - offset;
    // Hooked content is not counted in bytes_sent.
    write_to_connection(connection, info->memory_data + offset, static_cast<uint32_t>(length));
    return;
  }
  if (file->fd < 0) return;

  int64_t sent = send_file_to_connection(connection, file->fd, offset, length);
  connection->bytes_sent += sent;
  int64_t remaining = length - sent;
  // The head announced `length` bytes; a body cut short (file shrunk, peer gone) leaves the
  // client unable to find the end of this response, so the connection must not carry another.
  if (remaining > 0) connection->close_requested = 1;
}
