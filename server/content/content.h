// Content handlers: the MIME table, static file responses, the directory listing page, and
// PUT, DELETE and PROPFIND.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "server/vexora_server.h"

// ---- MIME types and listing categories (mime_types.cpp) ----

struct MimeEntry {
  const char* extension;
  int extension_length;
  const char* mime_type;
  const char* category;
};
constexpr int kMimeRows = 76;
extern const MimeEntry mime_table[kMimeRows + 1];  // closed by an all-empty row

// Never nullptr: "text/plain" when no row matches. row_index_out may be nullptr.
const char* lookup_mime_row(const char* name, int* row_index_out);
// The Content-Type of a file response: `extra_mime_types` first, then the table. The result is
// not terminated after the type; always use *length.
const char* resolve_mime_type(const ServerContext* server, const char* path, int* length);

// ---- what is never served or listed (directory_listing.cpp) ----

// A password file, or a match of hide_files_patterns: never served, never listed. `path` is a
// whole path or one name; the patterns match either.
bool is_hidden_path(const Connection* connection, const char* path);

// ---- static file responses (static_file.cpp) ----

bool client_copy_is_current(const FileInfo* info, const Connection* connection);
void send_file_response(const char* path, Connection* connection, FileInfo* info);
// The body of a file answer: `length` bytes from `offset`, of the hook's content or the file.
void send_file_body(Connection* connection, const FileInfo* info, const ReadableFile* file,
                    int64_t offset, int64_t length);

// ---- directory listing (directory_listing.cpp) ----

struct DirEntry {
  Connection* connection;
  char* name;
  FileInfo info;
  // Worked out once when the listing gathers the entry (append_dir_entry), so that neither the
  // sort nor the rows repeat them; an entry made elsewhere has keys_known false, and the
  // comparison works them out itself.
  bool keys_known;
  size_t name_length;
  const char* extension;  // the name's last "." and what follows (nullptr: none), with its length
  size_t extension_length;
  int type_row;       // the name's row in the MIME table, -1: none
  int category_rank;  // the row's category's place among the categories, ignoring case; -1 when
                      // the type key compares extensions only (no row, or a long extension)
};

struct DirEntryList {
  DirEntry* entries;
  int entry_count;
  int capacity;
};

using DirEntryVisitor = void (*)(const DirEntry* entry, void* visitor_data);

void send_directory_listing(const char* path, Connection* connection);
// Hands every listed entry of the folder to `visitor`; 0, or the system's error code when the
// folder cannot be opened.
int list_folder_entries(Connection* connection, const char* path, DirEntryVisitor visitor,
                        void* visitor_data);
void append_dir_entry(const DirEntry* entry, void* list);
// Compares two entries under the given eight-letter sort order.
int order_dir_entries(const DirEntry* a, const DirEntry* b, const char* order);
// Applies a "sort=" query to an eight-letter order in place.
void apply_sort_query(char order[10], const char* query);

// ---- PUT, DELETE, PROPFIND (upload_propfind.cpp) ----

void store_uploaded_file(Connection* connection, const char* path);
// Makes the folders on the way to `path`. target_is_folder: the path ends in "/" and names a
// folder, now there; failed: *error holds the system's error code.
enum class FolderResult { ready, target_is_folder, failed };
FolderResult create_parent_folders(Connection* connection, const char* path, int* error);
bool copy_body_to_file(Connection* connection, FILE* output);
void answer_propfind(Connection* connection, const char* path, const FileInfo* info);

// ---- byte positions of "Range" and "Content-Range" values (static_file.cpp) ----

// Reads "bytes=FIRST-LAST" as scanf reads "bytes=%I64d-%I64d": returns how many of the two
// numbers were read (0, 1 or 2). Numbers that do not fit saturate.
int scan_byte_range(const char* text, int64_t* first, int64_t* last);
