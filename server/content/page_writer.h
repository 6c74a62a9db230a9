// Output helper shared by the generated pages of the content handlers (the listing page and
// the PROPFIND document): a fixed output buffer that is written to the connection whenever it
// fills. Names in them are escaped with escape_text's modes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "server/http/http.h"
#include "server/vexora_server.h"

// A listing of thousands of entries is megabytes long: blocks of 64 KiB take a quarter of the
// sends, and of the waits for a client that reads slower, that blocks of 16 KiB took.
constexpr int kPageBufferSize = 65536;

// Collects page text and writes it to the connection in blocks of at most kPageBufferSize
// bytes. Every byte written is added to the connection's bytes_sent. After a short write the
// rest of the page is dropped: the peer is gone.
struct PageWriter {
  Connection* connection;
  int used = 0;
  bool failed = false;
  char buffer[kPageBufferSize];
  explicit PageWriter(Connection* target) : connection(target) {}
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;
};

// page_write for a block larger than the room left in the buffer.
void page_write_flushing(PageWriter* page, const char* data, size_t length);

// Inline: a page is written in many small pieces, nearly all of which fit.
inline void page_write(PageWriter* page, const char* data, size_t length) {
  if (length > static_cast<size_t>(kPageBufferSize - page->used)) {
    page_write_flushing(page, data, length);
    return;
  }
  std::memcpy(page->buffer + page->used, data, length);
  page->used += static_cast<int>(length);
}

// Writes `text` escaped for `mode` exactly as escape_text writes it into a buffer of `limit`
// bytes (a larger limit counts as kPageBufferSize), without the terminator and without a copy
// in between.
void page_write_escaped(PageWriter* page, const char* text, EscapeMode mode, size_t limit);
void page_print(PageWriter* page, const char* format, ...) VX_PRINTF(2, 3);
void page_flush(PageWriter* page);
