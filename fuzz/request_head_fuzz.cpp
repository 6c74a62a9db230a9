// The request head as a client sends it: measure_request_head and parse_request_head on the
// raw bytes, then every header value the server interprets: find_header, the Connection value
// (keep_alive_allowed), Range and Content-Range (scan_byte_range), If-Modified-Since
// (parse_http_date) and If-None-Match with it (client_copy_is_current).
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_common.h"
#include "platform/platform.h"
#include "server/content/content.h"
#include "server/http/http.h"

namespace {

bool inside(const char* text, const char* begin, int length) {
  return text >= begin && text + std::strlen(text) < begin + length;
}

const char* const kInterpretedHeaders[] = {
    "Host",    "Connection",    "Content-Length",    "Range",         "Content-Range",
    "Expect",  "Authorization", "If-Modified-Since", "If-None-Match", "Transfer-Encoding",
    "Referer", "User-Agent"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The connection buffer holds at most this much; a longer head never reaches the parser.
  if (size > static_cast<size_t>(kRequestBufferSize)) return 0;
  static ServerContext* keep_alive_on =
      options_only_context({{Opt::enable_keep_alive, "yes"}, {Opt::document_root, "."}});
  static ServerContext* keep_alive_off = options_only_context({{Opt::enable_keep_alive, "no"}});

  // Exactly the input's bytes on the heap, so that a read past them is reported.
  int count = static_cast<int>(size);
  std::unique_ptr<char[]> bytes(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  char* buffer = bytes.get();

  int measured = measure_request_head(buffer, count);
  FUZZ_CHECK(measured >= -1 && measured <= count);

  Connection connection = {};
  connection.server = keep_alive_on;
  connection.buffer = buffer;
  connection.buffer_size = count;
  connection.buffered_length = count;
  RequestInfo& request = connection.request;
  int parsed = parse_request_head(buffer, count, &request);
  FUZZ_CHECK(parsed == measured || (measured > 0 && parsed == -1));
  if (parsed <= 0) return 0;
  connection.head_length = parsed;

  FUZZ_CHECK(request.method != nullptr && inside(request.method, buffer, parsed));
  FUZZ_CHECK(request.uri != nullptr && inside(request.uri, buffer, parsed));
  FUZZ_CHECK(request.version != nullptr && inside(request.version, buffer, parsed));
  FUZZ_CHECK(request.header_count >= 0 && request.header_count <= kMaxHeaders);
  for (int i = 0; i < request.header_count; ++i) {
    FUZZ_CHECK(inside(request.headers[i].name, buffer, parsed));
    FUZZ_CHECK(inside(request.headers[i].value, buffer, parsed));
    FUZZ_CHECK(request.headers[i].name[0] != '\0');
  }

  for (const char* name : kInterpretedHeaders) {
    const char* value = find_header(&request, name);
    if (value != nullptr) FUZZ_CHECK(inside(value, buffer, parsed));
  }

  // The keep-alive decision: never with keep-alive off, after a 401 or a close request.
  connection.status = 200;
  keep_alive_allowed(&connection);
  connection.status = 401;
  FUZZ_CHECK(!keep_alive_allowed(&connection));
  connection.status = 200;
  connection.close_requested = 1;
  FUZZ_CHECK(!keep_alive_allowed(&connection));
  connection.close_requested = 0;
  connection.server = keep_alive_off;
  FUZZ_CHECK(!keep_alive_allowed(&connection));
  connection.server = keep_alive_on;

  for (const char* name : {"Range", "Content-Range"}) {
    int64_t first = -7, last = -7;
    int positions = scan_byte_range(find_header(&request, name), &first, &last);
    FUZZ_CHECK(positions >= 0 && positions <= 2);
  }

  // The conditional check against a file whose time and size come from the head itself.
  FileInfo file = {};
  file.modification_time = static_cast<int64_t>(data[0]) << 24 | parsed;
  file.size = request.header_count * 1000003LL;
  const char* modified_since = find_header(&request, "If-Modified-Since");
  if (modified_since != nullptr) {
    int64_t time = parse_http_date(modified_since);
    char text[kDateBufferSize];
    format_http_date(text, time);
    FUZZ_CHECK(std::strlen(text) < sizeof text);
  }
  client_copy_is_current(&file, &connection);
  return 0;
}
