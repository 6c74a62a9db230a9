// The built-in MIME table and the two look-ups on it: the Content-Type of a file response
// (operator's extra_mime_types first) and the row whose category the listing page shows.
#include <cstring>

#include "server/content/content.h"

// The stored length is sizeof of the literal minus its terminator, counted at compile time:
// ".html" takes 6 bytes with the NUL, so the row keeps 5. The macro therefore needs a string
// literal, not a pointer.
#define MIME_ROW(extension, type, category) \
  { extension, sizeof(extension) - 1, type, category }

// First match wins: the ".license.*" rows must stay ahead of ".js" and ".xml". Extensions are
// written in lower case (the look-up folds only the name).
const MimeEntry mime_table[kMimeRows + 1] = {
    MIME_ROW(".html", "text/html", "HTML"),
    MIME_ROW(".htm", "text/html", "HTML"),
    MIME_ROW(".shtm", "text/html", "HTML"),
    MIME_ROW(".shtml", "text/html", "HTML"),
    MIME_ROW(".css", "text/css", "CSS"),
    MIME_ROW(".license.js", "text/plain", "License"),
    MIME_ROW(".license.xml", "text/plain", "License"),
    MIME_ROW(".license", "application/octet-stream", "License"),
    MIME_ROW(".js", "application/x-javascript", "Javascript"),
    MIME_ROW(".ico", "image/x-icon", "Image"),
    MIME_ROW(".gif", "image/gif", "Image"),
    MIME_ROW(".jpe", "image/jpeg", "Image"),
    MIME_ROW(".jpg", "image/jpeg", "Image"),
    MIME_ROW(".jpeg", "image/jpeg", "Image"),
    MIME_ROW(".png", "image/png", "Image"),
    MIME_ROW(".tif", "image/tiff", "Image"),
    MIME_ROW(".tiff", "image/tiff", "Image"),
    MIME_ROW(".svg", "image/svg+xml", "Image"),
    MIME_ROW(".bmp", "image/bmp", "Image"),
    MIME_ROW(".pcx", "image/pcx", "Image"),
    MIME_ROW(".tga", "image/tga", "Image"),
    MIME_ROW(".txt", "text/plain", "Text"),
    MIME_ROW(".ini", "text/plain", "Text"),
    MIME_ROW(".config", "text/plain", "Text"),
    MIME_ROW(".conf", "text/plain", "Text"),
    MIME_ROW(".skin", "text/plain", "Text"),
    MIME_ROW(".c", "text/plain", "Text"),
    MIME_ROW(".h", "text/plain", "Text"),
    MIME_ROW(".cpp", "text/plain", "Text"),
    MIME_ROW(".hpp", "text/plain", "Text"),
    MIME_ROW(".as", "text/plain", "Text"),
    MIME_ROW(".bat", "text/plain", "Text"),
    MIME_ROW(".sh", "text/plain", "Text"),
    MIME_ROW(".wav", "audio/x-wav", "Audio"),
    MIME_ROW(".mp3", "audio/x-mp3", "Audio"),
    MIME_ROW(".mid", "audio/mid", "Audio"),
    MIME_ROW(".m3u", "audio/x-mpegurl", "Audio"),
    MIME_ROW(".ogg", "audio/ogg", "Audio"),
    MIME_ROW(".oga", "audio/ogg", "Audio"),
    MIME_ROW(".flac", "audio/flac", "Audio"),
    MIME_ROW(".anx", "audio/annodex", "Audio"),
    MIME_ROW(".ram", "audio/x-pn-realaudio", "Audio"),
    MIME_ROW(".m4a", "audio/mp4a-latm", "Audio"),
    MIME_ROW(".mpga", "audio/mpeg", "Audio"),
    MIME_ROW(".mp2", "audio/mpeg", "Audio"),
    MIME_ROW(".xml", "text/xml", "XML"),
    MIME_ROW(".json", "text/json", "JSON"),
    MIME_ROW(".xslt", "application/xml", "Document"),
    MIME_ROW(".xsl", "application/xml", "Document"),
    MIME_ROW(".doc", "application/msword", "Document"),
    MIME_ROW(".xls", "application/excel", "Document"),
    MIME_ROW(".rtf", "application/rtf", "Document"),
    MIME_ROW(".pdf", "application/pdf", "PDF"),
    MIME_ROW(".exe", "application/octet-stream", "Application"),
    MIME_ROW(".zip", "application/x-zip-compressed", "Archive"),
    MIME_ROW(".tgz", "application/x-tar-gz", "Archive"),
    MIME_ROW(".tar", "application/x-tar", "Archive"),
    MIME_ROW(".gz", "application/x-gunzip", "Archive"),
    MIME_ROW(".arj", "application/x-arj-compressed", "Archive"),
    MIME_ROW(".rar", "application/x-arj-compressed", "Archive"),
    MIME_ROW(".7z", "application/x-7z-compressed", "Archive"),
    MIME_ROW(".swf", "application/x-shockwave-flash", "Flash"),
    MIME_ROW(".ogx", "application/ogg", "Video"),
    MIME_ROW(".mpg", "video/mpeg", "Video"),
    MIME_ROW(".mov", "video/quicktime", "Video"),
    MIME_ROW(".webm", "video/webm", "Video"),
    MIME_ROW(".mpeg", "video/mpeg", "Video"),
    MIME_ROW(".mp4", "video/mp4", "Video"),
    MIME_ROW(".m4v", "video/x-m4v", "Video"),
    MIME_ROW(".asf", "video/x-ms-asf", "Video"),
    MIME_ROW(".avi", "video/x-msvideo", "Video"),
    MIME_ROW(".ogv", "video/ogg", "Video"),
    MIME_ROW(".flv", "video/x-flv", "Video"),
    MIME_ROW(".f4v", "video/x-flv", "Video"),
    MIME_ROW(".bin", "application/octet-stream", "Binary"),
    MIME_ROW(".dll", "application/octet-stream", "Binary"),
    {nullptr, 0, nullptr, nullptr},
};

#undef MIME_ROW

// lookup_mime_row returns this when no row matches, so a name without a known extension is served
// as plain text, and resolve_mime_type reports its length of 10.
static const char kDefaultMimeType[] = "text/plain";

// Only 'A' to 'Z' are lowered; every other byte, including those of 0x80 and above, is compared as
// it is.
static unsigned char fold_ascii(unsigned char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

// Whether the last `suffix_length` bytes of `text` (of `text_length` bytes) equal `suffix`,
// ASCII case ignored.
static bool ends_with_ignore_case(const char* text, size_t text_length, const char* suffix,
                                  size_t suffix_length) {
  // This keeps the tail pointer inside `text`: ".license" (8 bytes) against "a.js" (4 bytes)
  // returns false before any byte is read. A suffix as long as the whole text can still match.
  if (suffix_length > text_length) return false;
  const char* tail = text + (text_length - suffix_length);
  for (size_t i = 0; i < suffix_length; ++i) {
    if (fold_ascii(static_cast<unsigned char>(tail[i])) !=
        fold_ascii(static_cast<unsigned char>(suffix[i]))) {
      return false;
    }
  }
  return true;
}

// Rows are tried in table order and the first match wins, so a row must sit ahead of any shorter
// row that is its own ending. For "x.license.js", row 5 (".license.js") answers before row 8
// (".js") is reached. `name` must be a NUL-terminated string.
const char* lookup_mime_row(const char* name, int* row_index_out) {
  // The index is preset to -1, so a caller that gets the default type also sees that no row
  // matched.
  if (row_index_out != nullptr) *row_index_out = -1;
  size_t length = std::strlen(name);
  // The name's last bytes in lower case, folded once for all rows (whose extensions are written
  // in lower case); a row longer than them is compared the long way.
  constexpr size_t kTailSize = 16;
  unsigned char tail[kTailSize];
  // For "Photo.JPG" (9 bytes) the tail holds all of "photo.jpg"; for a 40-byte name it holds only
  // the last 16 bytes.
  size_t tail_length = length < kTailSize ? length : kTailSize;
  const char* tail_start = name + (length - tail_length);
  for (size_t i = 0; i < tail_length; ++i) {
    tail[i] = fold_ascii(static_cast<unsigned char>(tail_start[i]));
  }
  for (int row = 0; mime_table[row].extension != nullptr; ++row) {
    const MimeEntry& entry = mime_table[row];
    // A name that is nothing but the extension does not match it.
    size_t extension_length = static_cast<size_t>(entry.extension_length);
    // The check also leaves at least one byte of the name before the extension, so "x.js" matches
    // ".js" but ".js" alone does not.
    if (length <= extension_length) continue;
    bool matches;
    if (extension_length <= tail_length) {
      const unsigned char* end = tail + tail_length;
      const char* extension = entry.extension;
      // The folded name is compared with the row's bytes unfolded, which is why rows must be
      // written in lower case. The last byte is checked first, so most rows are rejected before
      // the memcmp. For "A.JS", the tail "a.js" ends in 's' and its last 3 bytes equal ".js".
      matches = end[-1] == static_cast<unsigned char>(extension[extension_length - 1]) &&
                std::memcmp(end - extension_length, extension, extension_length) == 0;
    } else {
      // Only a row longer than the 16 folded bytes comes here; it is folded byte by byte against
      // the whole name.
      matches = ends_with_ignore_case(name, length, entry.extension, extension_length);
    }
    if (matches) {
      if (row_index_out != nullptr) *row_index_out = row;
      return entry.mime_type;
    }
  }
  return kDefaultMimeType;
}

// The operator's extra_mime_types items are tried first, in list order, then the table. The result
// is not always NUL-terminated, because a value from the list ends wherever its item does. Callers
// must use `*length` instead, as send_file_response does with %.*s.
const char* resolve_mime_type(const ServerContext* server, const char* path, int* length) {
  size_t path_length = std::strlen(path);
  const char* list = option(server, Opt::extra_mime_types);
  ListItem item;
  while (list != nullptr && *list != '\0' && next_list_item(&list, &item, true)) {
    // Unlike a table row, an item as long as the whole path still matches it, since
    // ends_with_ignore_case accepts equal lengths.
    if (ends_with_ignore_case(path, path_length, item.item,
                              static_cast<size_t>(item.item_length))) {
      // An item without "=" gives an empty type.
      if (item.value == nullptr) {
        *length = 0;
        // The returned pointer lies just past the item inside the option text, so with a length of
        // 0 nothing of it is printed.
        return item.item + item.item_length;
      }
      *length = item.value_length;
      return item.value;
    }
  }
  // The row index is not needed here, so nullptr is passed; an unknown extension yields
  // "text/plain".
  const char* type = lookup_mime_row(path, nullptr);
  *length = static_cast<int>(std::strlen(type));
  return type;
}
