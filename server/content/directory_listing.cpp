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
static bool is_password_file_name(const char* path) {
  constexpr size_t kSuffixLength = sizeof kPasswordFileSuffix - 1;
  size_t length = std::strlen(path);
  return length >= kSuffixLength &&
         std::memcmp(path + length - kSuffixLength, kPasswordFileSuffix, kSuffixLength) == 0;
}

bool is_hidden_path(const Connection* connection, const char* path) {
  if (is_password_file_name(path)) return true;
  const char* hidden = option(connection->server, Opt::hide_files_patterns);
  return hidden != nullptr &&
         match_pattern(hidden, static_cast<int>(std::strlen(hidden)), path) > 0;
}

static bool is_listed_name(const Connection* connection, const char* name) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return !is_hidden_path(connection, name);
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
    if (!is_listed_name(connection, name)) continue;
    size_t name_length = std::strlen(name);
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
  char* name = duplicate_string(entry->name);
  if (name == nullptr) return;
  DirEntry& slot = list->entries[list->entry_count++];
  slot.connection = entry->connection;
  slot.name = name;
  slot.info = entry->info;
  lookup_mime_row(name, &slot.type_row);
  slot.type_row_known = true;
  slot.extension = std::strrchr(name, '.');
  slot.extension_length = slot.extension != nullptr ? std::strlen(slot.extension) : 0;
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

static int type_row_of(const DirEntry* entry) {
  if (entry->type_row_known) return entry->type_row;
  int row;
  lookup_mime_row(entry->name, &row);
  return row;
}

// The name's last "." and what follows, as gathered (or found now for an entry built by hand).
static const char* extension_of(const DirEntry* entry, size_t* length) {
  const char* extension = entry->type_row_known ? entry->extension : std::strrchr(entry->name, '.');
  *length = entry->type_row_known  ? entry->extension_length
            : extension != nullptr ? std::strlen(extension)
                                   : 0;
  return extension;
}

static int compare_types(const DirEntry* a, const DirEntry* b) {
  size_t length_a = 0;
  size_t length_b = 0;
  const char* extension_a = extension_of(a, &length_a);
  const char* extension_b = extension_of(b, &length_b);
  if (extension_a == nullptr || extension_b == nullptr) return 0;
  if (length_a < 12 && length_b < 12) {
    int row_a = type_row_of(a);
    int row_b = type_row_of(b);
    if (row_a >= 0 && row_b >= 0) {
      int result = compare_ignore_case(mime_table[row_a].category, mime_table[row_b].category);
      if (result != 0) return result;
    }
  }
  return compare_ignore_case(extension_a + 1, extension_b + 1);
}

int order_dir_entries(const DirEntry* a, const DirEntry* b, const char* order) {
  bool a_folder = a->info.is_directory != 0;
  bool b_folder = b->info.is_directory != 0;
  if (a_folder != b_folder) return a_folder ? -1 : 1;
  if (a_folder) {
    bool descending = false;
    for (int pair = 0; pair < 8 && order[pair] != '\0'; pair += 2) {
      if (order[pair] == 'n' && order[pair + 1] == 'u') descending = true;
    }
    int result = compare_ignore_case(a->name, b->name);
    return descending ? -result : result;
  }
  for (int pair = 0; pair < 8 && order[pair] != '\0'; pair += 2) {
    int result = 0;
    switch (order[pair]) {
      case 'n':
        result = compare_ignore_case(a->name, b->name);
        break;
      case 's':
        result = compare_numbers(a->info.size, b->info.size);
        break;
      case 'd':
        result = compare_numbers(a->info.modification_time, b->info.modification_time);
        break;
      case 't':
        result = compare_types(a, b);
        break;
      default:
        break;
    }
    if (order[pair + 1] == 'u') result = -result;
    if (result != 0) return result;
  }
  return 0;
}

// A merge sort of the entries' addresses (an entry is large, an address is not): the type
// key is not a consistent order for every mix of names, and a merge stays inside its arrays
// whatever the comparison answers. Returns the sorted addresses (to be freed), or nullptr when
// there is no memory for them: the entries are then sorted where they are.
static const DirEntry** sort_entries(DirEntry* entries, int count, const char* order) {
  size_t bytes = sizeof(const DirEntry*) * static_cast<size_t>(count > 0 ? count : 1);
  auto* sorted = static_cast<const DirEntry**>(malloc(bytes));
  auto* scratch = static_cast<const DirEntry**>(malloc(bytes));
  if (sorted == nullptr || scratch == nullptr) {
    free(sorted);
    free(scratch);
    for (int i = 1; i < count; ++i) {  // no memory to spare: insertion sort in place
      DirEntry moving = entries[i];
      int j = i;
      for (; j > 0 && order_dir_entries(&moving, &entries[j - 1], order) < 0; --j) {
        entries[j] = entries[j - 1];
      }
      entries[j] = moving;
    }
    return nullptr;
  }
  for (int i = 0; i < count; ++i) sorted[i] = &entries[i];
  const DirEntry** from = sorted;
  const DirEntry** to = scratch;
  for (int width = 1; width < count; width *= 2) {
    for (int start = 0; start < count; start += 2 * width) {
      int middle = start + width < count ? start + width : count;
      int end = start + 2 * width < count ? start + 2 * width : count;
      int left = start;
      int right = middle;
      int out = start;
      while (left < middle && right < end) {
        to[out++] =
            order_dir_entries(from[right], from[left], order) < 0 ? from[right++] : from[left++];
      }
      while (left < middle) to[out++] = from[left++];
      while (right < end) to[out++] = from[right++];
    }
    const DirEntry** swap = from;
    from = to;
    to = swap;
  }
  free(to);
  return from;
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

// One decimal of bytes / unit, rounded as printf's "%.1f" rounds that exact quotient (ties to
// even), written without printf: rows are many.
static void format_tenths(char* out, int64_t bytes, int64_t unit, char suffix) {
  int64_t scaled = bytes * 10;
  int64_t tenths = scaled / unit;
  int64_t rest = scaled % unit;
  if (2 * rest > unit || (2 * rest == unit && tenths % 2 == 1)) ++tenths;
  size_t used = write_decimal(out, tenths / 10);
  out[used++] = '.';
  out[used++] = static_cast<char>('0' + tenths % 10);
  out[used++] = suffix;
  out[used] = '\0';
}

static void format_size(char* out, int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) {
    out[write_decimal(out, bytes)] = '\0';
  } else if (bytes < 1048576) {
    format_tenths(out, bytes, 1024, 'k');
  } else if (bytes < 1073741824) {
    format_tenths(out, bytes, 1048576, 'M');
  } else {
    format_tenths(out, bytes, 1073741824, 'G');
  }
}

// What a listing reuses from row to row: the encoded request path and the last date written
// (a date text changes once a minute).
struct RowContext {
  std::string base_href;  // the request path as a link, the same on every row
  int64_t date_minute = -1;
  char date_text[64] = "";
};

static void two_digits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

static const char* local_date(RowContext* rows, int64_t when) {
  if (when < 0) when = 0;
  if (when / 60 == rows->date_minute) return rows->date_text;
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
    return rows->date_text;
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
  return rows->date_text;
}

static void write_text(PageWriter* page, const char* text) {
  page_write(page, text, std::strlen(text));
}

// One row, written piece by piece as the row template reads:
// <tr class="tr_item%s"><td class="td_icon"><div class="icon %s"></div></td><td
// class="td_name"><a href="%s%s">%s</a></td><td class="td_type">%s</td><td
// class="td_size">%s</td><td class="td_date">%s</td></tr>
static void write_row(PageWriter* page, const DirEntry* entry, RowContext* rows) {
  RowLook look = {"ico_def", ""};
  const char* type_text = "";
  char type_markup[96] = "";
  char size_text[32] = "&nbsp;";

  if (entry->info.is_directory) {
    look.icon = "ico_dir";
  } else {
    format_size(size_text, entry->info.size);
    size_t dot_length = 0;
    const char* dot = extension_of(entry, &dot_length);
    if (dot != nullptr && dot_length < 13) {
      escape_text(type_markup, sizeof type_markup, dot + 1, EscapeMode::markup);
      type_text = type_markup;
      int row = type_row_of(entry);
      if (row >= 0) {
        type_text = mime_table[row].category;
        look = look_for_category(mime_table[row].category, dot + 1);
      }
    }
  }

  // A link-encoded text holds no byte that markup escapes, so the href goes out as it is.
  char name_link[kPathSize * 3];
  char name_markup[kPathSize * 6];
  escape_text(name_link, sizeof name_link, entry->name, EscapeMode::link);
  escape_text(name_markup, sizeof name_markup, entry->name, EscapeMode::markup);

  write_text(page, "<tr class=\"tr_item");
  write_text(page, look.row_class);
  write_text(page, "\"><td class=\"td_icon\"><div class=\"icon ");
  write_text(page, look.icon);
  write_text(page, "\"></div></td><td class=\"td_name\"><a href=\"");
  page_write(page, rows->base_href.data(), rows->base_href.size());
  write_text(page, name_link);
  if (entry->info.is_directory) write_text(page, "/");
  write_text(page, "\">");
  write_text(page, name_markup);
  write_text(page, "</a></td><td class=\"td_type\">");
  write_text(page, type_text);
  write_text(page, "</td><td class=\"td_size\">");
  write_text(page, size_text);
  write_text(page, "</td><td class=\"td_date\">");
  write_text(page, local_date(rows, entry->info.modification_time));
  write_text(page, "</td></tr>\n");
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
    write_row(&page, sorted != nullptr ? sorted[i] : &list.entries[i], &rows);
  }
  free(sorted);
  release_entries(&list);
  free(list.entries);

  page_write(&page, kPageTail, sizeof kPageTail - 1);
  page_flush(&page);
}
