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

void page_write(PageWriter* page, const char* data, size_t length) {
  size_t room = static_cast<size_t>(kPageBufferSize - page->used);
  if (length > room) {
    page_flush(page);
    room = kPageBufferSize;
  }
  if (length > room) {
    send_page_bytes(page, data, length);  // larger than a whole buffer: no copy
    return;
  }
  std::memcpy(page->buffer + page->used, data, length);
  page->used += static_cast<int>(length);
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
