// Output helpers shared by the generated pages of the content handlers (the listing page and
// the PROPFIND document): a fixed output buffer that is written to the connection whenever it
// fills, and the escaping of names for markup and for links.
#pragma once

#include <cstddef>
#include <string>

#include "server/http/http.h"
#include "server/vexora_server.h"

constexpr int kPageBufferSize = 16384;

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

void page_write(PageWriter* page, const char* data, size_t length);
void page_print(PageWriter* page, const char* format, ...) VX_PRINTF(2, 3);
void page_flush(PageWriter* page);

// Appends `text` with & < > " ' written as &amp; &lt; &gt; &quot; &#39;. Safe in HTML and XML
// text and in attribute values in either kind of quotes.
void append_markup_escaped(std::string* out, const char* text);
std::string markup_escaped(const char* text);

// Whether a byte is copied unchanged into a link: ASCII letters and digits and "._-$,;~()".
bool is_link_safe_byte(unsigned char byte);
// Appends `text` with every other byte written as "%" and two lower-case hex digits; with
// keep_slash, "/" is copied as well (for whole paths).
void append_link_encoded(std::string* out, const char* text, bool keep_slash);
