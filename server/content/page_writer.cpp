// The buffered page output of the listing page and the PROPFIND document.
#include "server/content/page_writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

PageWriter::~PageWriter() {
  page_flush(this);
}

// Hands `length` bytes straight to the connection, counting them in bytes_sent.
static void send_page_bytes(PageWriter* page, const char* data, size_t length) {
  if (page->failed || length == 0) return;
  uint32_t written = write_to_connection(page->connection, data, static_cast<uint32_t>(length));
  page->connection->bytes_sent += written;
  if (written != length) page->failed = true;
}

void page_flush(PageWriter* page) {
  send_page_bytes(page, page->buffer, static_cast<size_t>(page->used));
  page->used = 0;
}

void page_write_flushing(PageWriter* page, const char* data, size_t length) {
  page_flush(page);
  if (length > static_cast<size_t>(kPageBufferSize)) {
    send_page_bytes(page, data, length);  // larger than a whole buffer: no copy
    return;
  }
  std::memcpy(page->buffer, data, length);
  page->used = static_cast<int>(length);
}

void page_write_escaped(PageWriter* page, const char* text, EscapeMode mode, size_t limit) {
  if (limit > static_cast<size_t>(kPageBufferSize)) limit = kPageBufferSize;
  if (limit > static_cast<size_t>(kPageBufferSize - page->used)) page_flush(page);
  page->used += static_cast<int>(escape_text(page->buffer + page->used, limit, text, mode));
}

void page_print(PageWriter* page, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int room = kPageBufferSize - page->used;
  int needed = vsnprintf(page->buffer + page->used, static_cast<size_t>(room), format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (needed < room) {
    page->used += needed;
  } else {
    // The text did not fit behind what is buffered; the partial copy is simply overwritten.
    std::vector<char> text(static_cast<size_t>(needed) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    page_write(page, text.data(), static_cast<size_t>(needed));
  }
  va_end(again);
}
