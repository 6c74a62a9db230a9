// The directory listing page: the folder scan (shared with PROPFIND), the server-wide sort
// order and its "sort=" query, and the page itself with icons, categories, sizes and dates.
// Every text that comes from a file name or the request path is escaped before it reaches the
// markup, and the page is written in blocks through a PageWriter.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ctime>
#include <string>

#include "server/content/content.h"
#include "server/content/page_writer.h"
#include "server/http/http.h"

static const char kPasswordFileSuffix[] = ".htpasswd";
constexpr int kFirstListingCapacity = 128;
// The bounds a row's texts are escaped within: a name as a link and as markup, and an extension
// shown as the type.
constexpr size_t kNameLinkSize = kPathSize * 3;
constexpr size_t kNameMarkupSize = kPathSize * 6;
constexpr size_t kTypeMarkupSize = 96;
constexpr int kRowsAhead = 4;  // how far ahead of the row being written its entry is fetched

static const char kListingHeaders[] =
    "Connection: close\r\nContent-Type: text/html; charset=utf-8\r\n";
static const char kPageHead[] =
    "<!DOCTYPE html>\n<html>\n<head>\n<title>%s</title>\n"
    "<meta name=\"viewport\" content=\"width=768, initial-scale=1\" />\n<link rel=\"stylesheet\" "
    "type=\"text/css\" href=\"/" VX_STYLESHEET_NAME
    "\" />\n</head>\n<body>\n<div "
    "class=\"page\">\n<div class=\"pageinner\">\n<div class=\"head1\">vexora Varuzod "
    "Azuzov<!-- %s --></div>\n"
    "<div class=\"head2\">\n<a href=\"/\"><div class=\"home\"></div></a>\n<div "
    "class=\"loc_server\">Location: %s</div>\n<div class=\"loc_local\">Local Folder: "
    "%s</div>\n</div>\n<div class=\"head3\"></div>\n<div class=\"listingcontainer\">\n<table "
    "class=\"listing\">\n"
    "<tr><th class=\"th_name\" colspan=\"2\"><a href=\"?sort=name\">Name</a><div "
    "class=\"sort%s\"></div></th><th class=\"th_type\"><a href=\"?sort=type\">Type</a><div "
    "class=\"sort%s\"></div></th><th class=\"th_size\"><a href=\"?sort=size\">Size</a><div "
    "class=\"sort%s\"></div></th><th class=\"th_date\"><div class=\"sort%s\"></div><a "
    "href=\"?sort=date\">Last&nbsp;Modified</a></th></tr>\n";
static const char kParentRow[] =
    "<tr class=\"tr_item\"><td class=\"td_icon\"><div class=\"icon ico_pdir\"></div></td><td "
    "class=\"td_name\"><a href=\"%s%s\">%s</a></td><td class=\"td_type\">%s</td><td "
    "class=\"td_size\">%s</td><td class=\"td_date\">%s</td></tr>\n";
static const char kPageTail[] = "</table>\n</div>\n</div>\n</div>\n</body>\n</html>";

// ---- the folder scan ----

// The password file's pattern, "**.htpasswd$", is a plain suffix test.
static bool is_password_file_name(const char* path, size_t length) {
  constexpr size_t kSuffixLength = sizeof kPasswordFileSuffix - 1;
  return length >= kSuffixLength &&
         std::memcmp(path + length - kSuffixLength, kPasswordFileSuffix, kSuffixLength) == 0;
}

static bool matches_hide_patterns(const Connection* connection, const char* path) {
  const char* hidden = option(connection->server, Opt::hide_files_patterns);
  return hidden != nullptr &&
         match_pattern(hidden, static_cast<int>(std::strlen(hidden)), path) > 0;
}

bool is_hidden_path(const Connection* connection, const char* path) {
  return is_password_file_name(path, std::strlen(path)) || matches_hide_patterns(connection, path);
}

static bool is_listed_name(const Connection* connection, const char* name, size_t length) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return !is_password_file_name(name, length) && !matches_hide_patterns(connection, name);
}

int list_folder_entries(Connection* connection, const char* path, DirEntryVisitor visitor,
                        void* visitor_data) {
  int error = 0;
  DirectoryHandle* folder = open_directory(path, &error);
  if (folder == nullptr) return error;
  // Every entry's whole path is the folder's path, "/" and the name: the folder part is
  // written once.
  char full_path[kPathSize];
  size_t folder_length = std::strlen(path);
  if (folder_length > sizeof full_path - 2) folder_length = sizeof full_path - 2;
  std::memcpy(full_path, path, folder_length);
  full_path[folder_length] = '/';
  const char* name;
  while ((name = read_directory(folder)) != nullptr) {
    size_t name_length = std::strlen(name);
    if (!is_listed_name(connection, name, name_length)) continue;
    if (folder_length + 1 + name_length < sizeof full_path) {
      std::memcpy(full_path + folder_length + 1, name, name_length + 1);
    } else {
      format_bounded(connection, full_path, sizeof full_path, "%s%c%s", path, '/', name);
    }
    DirEntry entry = {};
    entry.connection = connection;
    entry.name = const_cast<char*>(name);
    // An entry that cannot be described is still listed, as an empty file of time 0.
    stat_directory_entry(folder, connection_files(connection), full_path, name, &entry.info);
    if (entry.info.is_hidden) continue;
    visitor(&entry, visitor_data);
  }
  close_directory(folder);
  return 0;
}

static void release_entries(DirEntryList* list) {
  for (int i = 0; i < list->entry_count; ++i) free(list->entries[i].name);
  list->entry_count = 0;
}

// Each MIME row's category as a number that orders as compare_ignore_case orders the labels,
// equal labels sharing one number: how many rows have a label below it. Counted once.
static int category_rank(int row) {
  struct Ranks {
    int of_row[kMimeRows];
  };
  static const Ranks ranks = [] {
    Ranks counted = {};
    for (int of = 0; of < kMimeRows; ++of) {
      for (int other = 0; other < kMimeRows; ++other) {
        if (compare_ignore_case(mime_table[other].category, mime_table[of].category) < 0) {
          ++counted.of_row[of];
        }
      }
    }
    return counted;
  }();
  return ranks.of_row[row];
}

// The parts of the type key, from the name and its length: the last "." and what follows, the
// MIME row, and the category's rank where the key compares categories at all (both extensions
// shorter than 12 characters with their dot, both names with a row).
static void find_type_keys(DirEntry* entry) {
  entry->extension = std::strrchr(entry->name, '.');
  entry->extension_length =
      entry->extension != nullptr ? entry->name_length - (entry->extension - entry->name) : 0;
  lookup_mime_row(entry->name, &entry->type_row);
  entry->category_rank =
      entry->extension != nullptr && entry->extension_length < 12 && entry->type_row >= 0
          ? category_rank(entry->type_row)
          : -1;
}

void append_dir_entry(const DirEntry* entry, void* list_data) {
  DirEntryList* list = static_cast<DirEntryList*>(list_data);
  if (list->entries == nullptr || list->entry_count >= list->capacity) {
    int capacity = list->capacity * 2;
    void* grown = realloc(list->entries, sizeof(DirEntry) * static_cast<size_t>(capacity));
    if (grown == nullptr) {
      release_entries(list);
      return;
    }
    list->entries = static_cast<DirEntry*>(grown);
    list->capacity = capacity;
  }
  size_t length = std::strlen(entry->name);
  auto* name = static_cast<char*>(malloc(length + 1));
  if (name == nullptr) return;
  std::memcpy(name, entry->name, length + 1);
  DirEntry& slot = list->entries[list->entry_count++];
  slot = DirEntry{};
  slot.connection = entry->connection;
  slot.name = name;
  slot.info = entry->info;
  slot.name_length = length;
  find_type_keys(&slot);
  slot.keys_known = true;
}

// ---- the sort order ----

void apply_sort_query(char order[10], const char* query) {
  if (query == nullptr) return;
  const char* sort = std::strstr(query, "sort=");
  if (sort == nullptr) return;
  sort += 5;
  char key;
  if (std::strncmp(sort, "name", 4) == 0) {
    key = 'n';
  } else if (std::strncmp(sort, "type", 4) == 0) {
    key = 't';
  } else if (std::strncmp(sort, "size", 4) == 0) {
    key = 's';
  } else if (std::strncmp(sort, "date", 4) == 0) {
    key = 'd';
  } else {
    return;
  }
  if (order[0] == key) {
    order[1] = order[1] == 'd' ? 'u' : 'd';
    return;
  }
  char rebuilt[10] = {key, 'd'};
  int used = 2;
  for (int pair = 0; pair < 8 && order[pair] != '\0' && used < 8; pair += 2) {
    if (order[pair] == key) continue;
    rebuilt[used++] = order[pair];
    rebuilt[used++] = order[pair + 1];
  }
  rebuilt[used] = '\0';
  std::memcpy(order, rebuilt, sizeof rebuilt);
}

static int compare_numbers(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

constexpr int kNameHeadWords = 2;  // 16 bytes: most names differ within them

// What the order compares of one entry, in one small record made once per sort. The first
// bytes of the name and of the extension (after its dot) are kept with ASCII letters in lower
// case as big-endian numbers padded with zeros: numbers that differ order exactly as
// compare_ignore_case orders the texts (its answer is the first pair of folded bytes that differ,
// and a text that ends first has the smaller byte there, its terminator); equal numbers leave
// the decision to the rest of the texts, when they go on past them.
struct SortKey {
  uint64_t name_head[kNameHeadWords];
  uint64_t extension_head;
  int64_t size;
  int64_t time;
  const DirEntry* entry;  // its name and extension for the rest of the texts
  int category_rank;
  bool folder;
  bool has_extension;
};

// Folds and packs the first 8 * count bytes of `text` (fewer when it ends first).
static void pack_head(const char* text, uint64_t* words, int count) {
  bool ended = false;
  for (int word = 0; word < count; ++word) {
    uint64_t packed = 0;
    for (int i = 0; i < 8; ++i) {
      unsigned char byte = ended ? 0 : static_cast<unsigned char>(*text++);
      if (byte == 0) ended = true;
      if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
      packed = packed << 8 | byte;
    }
    words[word] = packed;
  }
}

// How two packed heads compare: -1 or 1 when they differ, 0 when both texts ended inside them
// (at the same place), and 2 when the rest of the texts decides.
static int compare_heads(const uint64_t* a, const uint64_t* b, int count) {
  for (int word = 0; word < count; ++word) {
    if (a[word] != b[word]) return a[word] < b[word] ? -1 : 1;
  }
  return (a[count - 1] & 0xFF) == 0 ? 0 : 2;
}

// The rest of two texts ignoring ASCII case, as -1, 0 or 1. Only now are the entries read.
static int compare_rest(const char* a, const char* b) {
  int result = compare_ignore_case(a, b);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

static int compare_names(const SortKey& a, const SortKey& b) {
  int result = compare_heads(a.name_head, b.name_head, kNameHeadWords);
  if (result != 2) return result;
  return compare_rest(a.entry->name + 8 * kNameHeadWords, b.entry->name + 8 * kNameHeadWords);
}

static int compare_types(const SortKey& a, const SortKey& b) {
  if (!a.has_extension || !b.has_extension) return 0;
  if (a.category_rank >= 0 && b.category_rank >= 0 && a.category_rank != b.category_rank) {
    return a.category_rank < b.category_rank ? -1 : 1;
  }
  int result = compare_heads(&a.extension_head, &b.extension_head, 1);
  if (result != 2) return result;
  return compare_rest(a.entry->extension + 1 + 8, b.entry->extension + 1 + 8);  // dot, head
}

// The order as a sort reads it, once for all its comparisons: the keys in turn, each with its
// direction, and whether folders go Z to A (the pair "nu" anywhere). A letter that is no key
// never decides and is left out.
struct SortPlan {
  char keys[4];
  bool descending[4];
  int key_count;
  bool folders_descending;
};

static SortPlan plan_sort(const char* order) {
  SortPlan plan = {};
  for (int pair = 0; pair < 8 && order[pair] != '\0'; pair += 2) {
    char key = order[pair];
    bool descending = order[pair + 1] == 'u';
    if (key == 'n' && descending) plan.folders_descending = true;
    if (key != 'n' && key != 's' && key != 'd' && key != 't') continue;
    plan.keys[plan.key_count] = key;
    plan.descending[plan.key_count] = descending;
    ++plan.key_count;
  }
  return plan;
}

static int compare_keys(const SortKey& a, const SortKey& b, const SortPlan& plan) {
  if (a.folder != b.folder) return a.folder ? -1 : 1;
  if (a.folder) {
    int result = compare_names(a, b);
    return plan.folders_descending ? -result : result;
  }
  for (int i = 0; i < plan.key_count; ++i) {
    int result = 0;
    switch (plan.keys[i]) {
      case 'n':
        result = compare_names(a, b);
        break;
      case 's':
        result = compare_numbers(a.size, b.size);
        break;
      case 'd':
        result = compare_numbers(a.time, b.time);
        break;
      case 't':
        result = compare_types(a, b);
        break;
      default:
        break;
    }
    if (result != 0) return plan.descending[i] ? -result : result;
  }
  return 0;
}

// The key of an entry whose type keys are known (see DirEntry).
static SortKey make_sort_key(const DirEntry* entry) {
  SortKey key = {};
  pack_head(entry->name, key.name_head, kNameHeadWords);
  key.has_extension = entry->extension != nullptr;
  if (key.has_extension) pack_head(entry->extension + 1, &key.extension_head, 1);
  key.size = entry->info.size;
  key.time = entry->info.modification_time;
  key.entry = entry;
  key.category_rank = entry->category_rank;
  key.folder = entry->info.is_directory != 0;
  return key;
}

// An entry gathered by a listing has its type keys; another one gets them in a copy.
static const DirEntry* with_type_keys(const DirEntry* entry, DirEntry* copy) {
  if (entry->keys_known) return entry;
  *copy = *entry;
  copy->name_length = std::strlen(entry->name);
  find_type_keys(copy);
  return copy;
}

int order_dir_entries(const DirEntry* a, const DirEntry* b, const char* order) {
  DirEntry copy_a;
  DirEntry copy_b;
  return compare_keys(make_sort_key(with_type_keys(a, &copy_a)),
                      make_sort_key(with_type_keys(b, &copy_b)), plan_sort(order));
}

// A merge sort of the keys' addresses (a key is larger than an address): the type key is not a
// consistent order for every mix of names, and a merge stays inside its arrays whatever the
// comparison answers. Each entry's key is made once, before the first comparison. Returns the
// entries' addresses in order (to be freed), or nullptr when there is no memory for them: the
// entries are then sorted where they are.
static const DirEntry** sort_entries(DirEntry* entries, int count, const char* order) {
  SortPlan plan = plan_sort(order);
  size_t slots = static_cast<size_t>(count > 0 ? count : 1);
  auto* keys = static_cast<SortKey*>(malloc(sizeof(SortKey) * slots));
  auto* sorted = static_cast<const SortKey**>(malloc(sizeof(const SortKey*) * slots));
  auto* scratch = static_cast<const SortKey**>(malloc(sizeof(const SortKey*) * slots));
  auto* in_order = static_cast<const DirEntry**>(malloc(sizeof(const DirEntry*) * slots));
  if (keys == nullptr || sorted == nullptr || scratch == nullptr || in_order == nullptr) {
    free(keys);
    free(sorted);
    free(scratch);
    free(in_order);
    for (int i = 1; i < count; ++i) {  // no memory to spare: insertion sort in place
      DirEntry moving = entries[i];
      SortKey moving_key = make_sort_key(&moving);
      int j = i;
      for (; j > 0 && compare_keys(moving_key, make_sort_key(&entries[j - 1]), plan) < 0; --j) {
        entries[j] = entries[j - 1];
      }
      entries[j] = moving;
    }
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    keys[i] = make_sort_key(&entries[i]);
    sorted[i] = &keys[i];
  }
  const SortKey** from = sorted;
  const SortKey** to = scratch;
  for (int width = 1; width < count; width *= 2) {
    for (int start = 0; start < count; start += 2 * width) {
      int middle = start + width < count ? start + width : count;
      int end = start + 2 * width < count ? start + 2 * width : count;
      int left = start;
      int right = middle;
      int out = start;
      while (left < middle && right < end) {
        to[out++] =
            compare_keys(*from[right], *from[left], plan) < 0 ? from[right++] : from[left++];
      }
      while (left < middle) to[out++] = from[left++];
      while (right < end) to[out++] = from[right++];
    }
    const SortKey** swap = from;
    from = to;
    to = swap;
  }
  for (int i = 0; i < count; ++i) in_order[i] = from[i]->entry;
  free(keys);
  free(sorted);
  free(scratch);
  return in_order;
}

// ---- rows ----

struct RowLook {
  const char* icon;
  const char* row_class;
};

static RowLook look_for_category(const char* category, const char* extension) {
  static const struct {
    const char* category;
    RowLook look;
  } kLooks[] = {
      {"Flash", {"ico_swf", ""}},     {"HTML", {"ico_html", " hilight"}},
      {"XML", {"ico_xml", ""}},       {"CSS", {"ico_css", ""}},
      {"Javascript", {"ico_js", ""}}, {"JSON", {"ico_js", ""}},
      {"Text", {"ico_txt", ""}},      {"License", {"ico_key", ""}},
      {"Audio", {"ico_snd", ""}},     {"PDF", {"ico_pdf", ""}},
      {"Video", {"ico_mov", ""}},     {"Document", {"ico_doc", ""}},
      {"Archive", {"ico_zip", ""}},
  };
  if (std::strcmp(category, "Image") == 0) {
    bool photo =
        compare_ignore_case(extension, "jpg") == 0 || compare_ignore_case(extension, "jpeg") == 0;
    return {photo ? "ico_img" : "ico_pic", ""};
  }
  for (const auto& entry : kLooks) {
    if (std::strcmp(category, entry.category) == 0) return entry.look;
  }
  return {"ico_def", ""};
}

// The look of a MIME row's category, found once for every row; only an image's icon depends on
// the name's own extension.
static RowLook look_for_row(int row, const char* extension) {
  struct Looks {
    RowLook of_row[kMimeRows];
    bool image[kMimeRows];
  };
  static const Looks looks = [] {
    Looks found = {};
    for (int of = 0; of < kMimeRows; ++of) {
      found.image[of] = std::strcmp(mime_table[of].category, "Image") == 0;
      found.of_row[of] = look_for_category(mime_table[of].category, "");
    }
    return found;
  }();
  return looks.image[row] ? look_for_category("Image", extension) : looks.of_row[row];
}

// One decimal of bytes / unit, rounded as printf's "%.1f" rounds that exact quotient (ties to
// even), written without printf: rows are many.
static size_t format_tenths(char* out, int64_t bytes, int64_t unit, char suffix) {
  int64_t scaled = bytes * 10;
  int64_t tenths = scaled / unit;
  int64_t rest = scaled % unit;
  if (2 * rest > unit || (2 * rest == unit && tenths % 2 == 1)) ++tenths;
  size_t used = write_decimal(out, tenths / 10);
  out[used++] = '.';
  out[used++] = static_cast<char>('0' + tenths % 10);
  out[used++] = suffix;
  return used;
}

// The size text, unterminated; returns its length.
static size_t format_size(char* out, int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return write_decimal(out, bytes);
  if (bytes < 1048576) return format_tenths(out, bytes, 1024, 'k');
  if (bytes < 1073741824) return format_tenths(out, bytes, 1048576, 'M');
  return format_tenths(out, bytes, 1073741824, 'G');
}

// What a listing reuses from row to row: the encoded request path and the last date written
// (a date text changes once a minute).
struct RowContext {
  std::string base_href;  // the request path as a link, the same on every row
  int64_t date_minute = -1;
  char date_text[64] = "";
  size_t date_length = 0;
};

static void two_digits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Makes date_text the local date of `when`, unless it already is.
static void update_local_date(RowContext* rows, int64_t when) {
  if (when < 0) when = 0;
  if (when / 60 == rows->date_minute) return;
  rows->date_minute = when / 60;
  time_t seconds = static_cast<time_t>(when);
  struct tm local = {};
  bool known = local_calendar(&seconds, &local) != nullptr;
  int year = local.tm_year + 1900;
  if (!known || year < 0 || year > 9999) {
    // Outside four-digit years the general formatter is the safe one.
    if (!known ||
        strftime(rows->date_text, sizeof rows->date_text, "%Y-%m-%d&nbsp;%H:%M", &local) == 0) {
      rows->date_text[0] = '\0';
    }
    rows->date_length = std::strlen(rows->date_text);
    return;
  }
  char* out = rows->date_text;
  two_digits(out, year / 100);
  two_digits(out + 2, year % 100);
  out[4] = '-';
  two_digits(out + 5, local.tm_mon + 1);
  out[7] = '-';
  two_digits(out + 8, local.tm_mday);
  std::memcpy(out + 10, "&nbsp;", 6);
  two_digits(out + 16, local.tm_hour);
  out[18] = ':';
  two_digits(out + 19, local.tm_min);
  out[21] = '\0';
  rows->date_length = 21;
}

static void write_text(PageWriter* page, const char* text) {
  page_write(page, text, std::strlen(text));
}

template <size_t kSize>
static void write_literal(PageWriter* page, const char (&text)[kSize]) {
  page_write(page, text, kSize - 1);
}

// One row, written piece by piece as the row template reads:
// <tr class="tr_item%s"><td class="td_icon"><div class="icon %s"></div></td><td
// class="td_name"><a href="%s%s">%s</a></td><td class="td_type">%s</td><td
// class="td_size">%s</td><td class="td_date">%s</td></tr>
static void write_row(PageWriter* page, const DirEntry* entry, RowContext* rows) {
  RowLook look = {"ico_def", ""};
  const char* type_text = "";  // a category, or else the extension escaped (type_escaped)
  bool type_escaped = false;
  char size_text[32] = "&nbsp;";
  size_t size_length = 6;

  if (entry->info.is_directory) {
    look.icon = "ico_dir";
  } else {
    size_length = format_size(size_text, entry->info.size);
    if (entry->extension != nullptr && entry->extension_length < 13) {
      if (entry->type_row >= 0) {
        type_text = mime_table[entry->type_row].category;
        look = look_for_row(entry->type_row, entry->extension + 1);
      } else {
        type_text = entry->extension + 1;
        type_escaped = true;
      }
    }
  }

  write_literal(page, "<tr class=\"tr_item");
  write_text(page, look.row_class);
  write_literal(page, "\"><td class=\"td_icon\"><div class=\"icon ");
  write_text(page, look.icon);
  write_literal(page, "\"></div></td><td class=\"td_name\"><a href=\"");
  page_write(page, rows->base_href.data(), rows->base_href.size());
  // A link-encoded text holds no byte that markup escapes, so the href goes out as it is.
  page_write_escaped(page, entry->name, EscapeMode::link, kNameLinkSize);
  if (entry->info.is_directory) write_literal(page, "/");
  write_literal(page, "\">");
  page_write_escaped(page, entry->name, EscapeMode::markup, kNameMarkupSize);
  write_literal(page, "</a></td><td class=\"td_type\">");
  if (type_escaped) {
    page_write_escaped(page, type_text, EscapeMode::markup, kTypeMarkupSize);
  } else {
    write_text(page, type_text);
  }
  write_literal(page, "</td><td class=\"td_size\">");
  page_write(page, size_text, size_length);
  write_literal(page, "</td><td class=\"td_date\">");
  update_local_date(rows, entry->info.modification_time);
  page_write(page, rows->date_text, rows->date_length);
  write_literal(page, "</td></tr>\n");
}

// ---- the page ----

// The folder as the page shows it: runs of "/" collapsed, ending in one "/".
static void build_local_folder(char out[kPathSize], const char* path) {
  int used = 0;
  for (const char* p = path; *p != '\0' && used < kPathSize - 2; ++p) {
    if (*p == '/' && used > 0 && out[used - 1] == '/') continue;
    out[used++] = *p;
  }
  if (used == 0 || out[used - 1] != '/') out[used++] = '/';
  out[used] = '\0';
}

// The last component of the Local Folder text (which ends in "/").
static std::string folder_title(const char* local_folder) {
  size_t end = std::strlen(local_folder) - 1;
  size_t start = end;
  while (start > 0 && local_folder[start - 1] != '/') --start;
  return std::string(local_folder + start, end - start);
}

// "/a/b/" becomes "/<a href='/a/'>a</a>/<a href='/a/b/'>b</a>/": every folder on the way is a
// link; the last segment of a URI that does not end in "/" is not.
static std::string build_location_markup(const char* uri) {
  std::string markup;
  bool link_open = false;
  for (const char* p = uri; *p != '\0'; ++p) {
    if (*p != '/') {
      char byte[2] = {*p, '\0'};
      append_escaped(&markup, byte, EscapeMode::markup);
      continue;
    }
    if (link_open) {
      markup += "</a>";
      link_open = false;
    }
    markup += '/';
    const char* next = p[1] != '\0' ? std::strchr(p + 1, '/') : nullptr;
    if (next != nullptr) {
      std::string prefix(uri, static_cast<size_t>(next - uri) + 1);
      std::string href;
      append_escaped(&href, prefix.c_str(), EscapeMode::link_path);
      markup += "<a href='";
      append_escaped(&markup, href.c_str(), EscapeMode::markup);
      markup += "'>";
      link_open = true;
    }
  }
  return markup;
}

void send_directory_listing(const char* path, Connection* connection) {
  DirEntryList list = {nullptr, 0, kFirstListingCapacity};
  int error = list_folder_entries(connection, path, append_dir_entry, &list);
  if (error != 0) {
    release_entries(&list);
    free(list.entries);
    send_error_response(connection, 500, "Cannot open directory", "Error: opendir(%s): %s", path,
                        strerror(error));
    return;
  }

  char local_folder[kPathSize];
  build_local_folder(local_folder, path);
  std::string title = folder_title(local_folder);
  const char* uri = connection->request.uri;
  std::string location = build_location_markup(uri);

  // A click changes the order for every later listing, as one step under the order's lock, so
  // two clicks at the same moment both take effect; one copy then serves this whole listing.
  char order[10];
  {
    ServerContext* server = connection->server;
    std::lock_guard<std::mutex> hold(server->sort_order_lock);
    apply_sort_query(server->listing_sort_order, connection->request.query);
    std::memcpy(order, server->listing_sort_order, sizeof order);
  }

  send_closing_head(connection, 200, "OK", "%s", kListingHeaders);

  const char* marker = order[1] == 'd' ? " sort_dn" : " sort_up";
  const char* name_class = order[0] == 'n' ? marker : "";
  const char* type_class = order[0] == 't' ? marker : "";
  const char* size_class = order[0] == 's' ? marker : "";
  const char* date_class = order[0] == 'd' ? marker : "";

  PageWriter page(connection);
  page_print(&page, kPageHead, escaped(title.c_str(), EscapeMode::markup).c_str(), VX_VERSION,
             location.c_str(), escaped(local_folder, EscapeMode::markup).c_str(), name_class,
             type_class, size_class, date_class);
  if (std::strcmp(uri, "/") != 0) {
    std::string parent;
    append_escaped(&parent, uri, EscapeMode::link_path);
    page_print(&page, kParentRow, escaped(parent.c_str(), EscapeMode::markup).c_str(), "..",
               "Parent directory", "&nbsp;", "&nbsp;", "&nbsp;");
  }

  const DirEntry** sorted = sort_entries(list.entries, list.entry_count, order);
  RowContext rows;
  append_escaped(&rows.base_href, uri, EscapeMode::link_path);
  for (int i = 0; i < list.entry_count; ++i) {
    // Sorted entries lie all over the array: the one a few rows on is fetched meanwhile.
    if (sorted != nullptr && i + kRowsAhead < list.entry_count) {
      __builtin_prefetch(sorted[i + kRowsAhead]);
      __builtin_prefetch(sorted[i + kRowsAhead]->name);
    }
    write_row(&page, sorted != nullptr ? sorted[i] : &list.entries[i], &rows);
  }
  free(sorted);
  release_entries(&list);
  free(list.entries);

  page_write(&page, kPageTail, sizeof kPageTail - 1);
  page_flush(&page);
}
