// One escaper for every text the server writes from names and requests: links (a name, or a
// whole path with its "/"), page and XML markup, header values and log entries. Each mode is a
// table of the bytes it must replace and the form it writes them in; with no output buffer the
// escaper only counts, so a caller can size its buffer first.
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

enum class Form { percent, entity, backslash_hex };

struct EscapeTable {
  bool replace[256];
  Form form;
};

constexpr bool is_ascii_alnum(int byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9');
}

constexpr bool in(const char* set, int byte) {
  for (; *set != '\0'; ++set) {
    if (static_cast<unsigned char>(*set) == byte) return true;
  }
  return false;
}

constexpr bool is_control(int byte) {
  return byte < 0x20 || byte == 0x7F;
}

constexpr EscapeTable make_table(EscapeMode mode) {
  EscapeTable table = {};
  for (int byte = 1; byte < 256; ++byte) {
    bool replace = false;
    switch (mode) {
      case EscapeMode::link:
        replace = !is_ascii_alnum(byte) && !in("._-$,;~()", byte);
        break;
      case EscapeMode::link_path:
        replace = !is_ascii_alnum(byte) && !in("._-$,;~()/", byte);
        break;
      case EscapeMode::markup:
        replace = in("&<>\"'", byte);
        break;
      case EscapeMode::header:
      case EscapeMode::log:
        replace = is_control(byte);
        break;
    }
    table.replace[byte] = replace;
  }
  table.form = mode == EscapeMode::markup ? Form::entity
               : mode == EscapeMode::log  ? Form::backslash_hex
                                          : Form::percent;
  return table;
}

constexpr EscapeTable kTables[] = {
    make_table(EscapeMode::link),   make_table(EscapeMode::link_path),
    make_table(EscapeMode::markup), make_table(EscapeMode::header),
    make_table(EscapeMode::log),
};

// The text that stands for `byte` in the table's form; its length in *length.
const char* replacement(const EscapeTable& table, unsigned char byte, char scratch[8],
                        size_t* length) {
  static const char kLowerHex[] = "0123456789abcdef";
  static const char kUpperHex[] = "0123456789ABCDEF";
  switch (table.form) {
    case Form::percent:
      scratch[0] = '%';
      scratch[1] = kLowerHex[byte >> 4];
      scratch[2] = kLowerHex[byte & 15];
      *length = 3;
      return scratch;
    case Form::backslash_hex:
      scratch[0] = '\\';
      scratch[1] = 'x';
      scratch[2] = kUpperHex[byte >> 4];
      scratch[3] = kUpperHex[byte & 15];
      *length = 4;
      return scratch;
    case Form::entity:
      break;
  }
  const char* entity = byte == '&'   ? "&amp;"
                       : byte == '<' ? "&lt;"
                       : byte == '>' ? "&gt;"
                       : byte == '"' ? "&quot;"
                                     : "&#39;";
  *length = std::strlen(entity);
  return entity;
}

}  // namespace

size_t escape_text(char* out, size_t size, const char* text, EscapeMode mode) {
  const EscapeTable& table = kTables[static_cast<int>(mode)];
  size_t used = 0;
  bool cut = false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    // Bytes that stand for themselves go out as one run: most texts are nothing else.
    const unsigned char* run = p;
    while (*p != 0 && !table.replace[*p]) ++p;
    size_t run_length = static_cast<size_t>(p - run);
    if (out == nullptr) {
      used += run_length;
    } else if (!cut && run_length > 0) {
      size_t room = size > used + 1 ? size - used - 1 : 0;  // the terminator needs its byte
      if (run_length > room) {
        run_length = room;
        cut = true;
      }
      std::memcpy(out + used, run, run_length);
      used += run_length;
    }
    if (*p == 0) break;
    char scratch[8];
    size_t length = 0;
    const char* piece = replacement(table, *p++, scratch, &length);
    if (out == nullptr) {
      used += length;
    } else if (!cut) {
      // Whole pieces only: a cut escape would be a different byte, or none.
      if (used + length >= size) {
        cut = true;
      } else {
        std::memcpy(out + used, piece, length);
        used += length;
      }
    }
  }
  if (out != nullptr && size > 0) out[used < size ? used : size - 1] = '\0';
  return used;
}

void append_escaped(std::string* out, const char* text, EscapeMode mode) {
  size_t length = escape_text(nullptr, 0, text, mode);
  size_t start = out->size();
  out->resize(start + length + 1);
  escape_text(out->data() + start, length + 1, text, mode);
  out->resize(start + length);
}

std::string escaped(const char* text, EscapeMode mode) {
  std::string out;
  append_escaped(&out, text, mode);
  return out;
}
