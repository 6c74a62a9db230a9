// The buffered page output and the name escaping used by the listing page and PROPFIND.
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

void append_markup_escaped(std::string* out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      default:
        out->push_back(*p);
    }
  }
}

std::string markup_escaped(const char* text) {
  std::string out;
  append_markup_escaped(&out, text);
  return out;
}

bool is_link_safe_byte(unsigned char byte) {
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
      (byte >= '0' && byte <= '9')) {
    return true;
  }
  return byte != '\0' && std::strchr("._-$,;~()", byte) != nullptr;
}

void append_link_encoded(std::string* out, const char* text, bool keep_slash) {
  static const char kHexDigits[] = "0123456789abcdef";
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char byte = static_cast<unsigned char>(*p);
    if (is_link_safe_byte(byte) || (keep_slash && byte == '/')) {
      out->push_back(static_cast<char>(byte));
    } else {
      out->push_back('%');
      out->push_back(kHexDigits[byte >> 4]);
      out->push_back(kHexDigits[byte & 15]);
    }
  }
}
