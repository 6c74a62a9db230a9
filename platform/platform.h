// The platform layer: string, list and pattern routines, HTTP dates, and the file-system
// operations on UTF-8 paths. Every server subsystem builds on these.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

// Path buffers; a usable path has at most 259 bytes.
constexpr int kPathSize = 260;

// ---- strings, lists, patterns (strings.cpp, patterns.cpp) ----

// 0 when equal ignoring ASCII case, else the difference of the first folded bytes that differ.
int compare_ignore_case(const char* a, const char* b);
// A heap copy (release with free()), or nullptr when memory runs out.
char* duplicate_string(const char* text);
// The usual decimal rule: leading blanks, optional sign, digits up to the first non-digit; 0
// when there are none. Saturates instead of overflowing.
int64_t decimal_value(const char* text);
// Reads one number by that rule at *cursor, as scanf's "%d" does, and moves the cursor past
// it. false, with the cursor unmoved, when no digit follows the blanks and the sign.
bool scan_decimal(const char** cursor, int64_t* value);
// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// Writes the decimal digits of a non-negative number (at most 19) and returns their count; no
// terminator.
size_t write_decimal(char* out, int64_t value);
// Splits the token at *cursor in place (see the tokenizer's comment in strings.cpp).
char* next_token(char** cursor, const char* delimiters, const char* skip, char escape);

struct ListItem {
  const char* item;
  int item_length;
  const char* value;  // after the first "=", nullptr when not split or no "="
  int value_length;
};
// One step over a comma-separated list. Returns false at the end of the list. With split_value
// the item is divided at its first "=".
bool next_list_item(const char** list, ListItem* out, bool split_value);
// Length of the prefix of `text` matched by the pattern, or -1.
int match_pattern(const char* pattern, int pattern_length, const char* text);

// ---- memory (memory.cpp) ----

// Blocks of 128 KiB and more come from the system and go back to it when freed, for good
// (the allocator would otherwise keep later ones in heaps that never shrink).
void return_large_blocks_to_system();

// ---- terminal (terminal.cpp) ----

// Whether the stream goes to a terminal (a console window) rather than a pipe or a file.
bool is_terminal(FILE* stream);

// ---- escaping (escape.cpp) ----

// What a text is escaped for: a link to one name, a link to a whole path (its "/" kept), page
// or XML markup, a header value (control bytes), a log entry (control bytes as \xHH).
enum class EscapeMode { link, link_path, markup, header, log };
// Writes `text` escaped for `mode` into `out`: at most size - 1 bytes and a terminator, never an
// escape cut in two. Returns the bytes written; with out == nullptr, the length the whole text
// needs.
size_t escape_text(char* out, size_t size, const char* text, EscapeMode mode);
void append_escaped(std::string* out, const char* text, EscapeMode mode);
std::string escaped(const char* text, EscapeMode mode);

// ---- calendar (calendar_posix.cpp, calendar_windows.cpp) ----

// The calendar fields of a time in the local zone or in UTC, as localtime_r and gmtime_r
// answer them: `out`, or nullptr when the time cannot be represented.
tm* local_calendar(const time_t* time, tm* out);
tm* utc_calendar(const time_t* time, tm* out);
// strftime, except that "%z" is always the numeric offset from UTC (+hhmm or -hhmm), which
// Windows' runtime writes as the zone's name.
size_t format_calendar(char* out, size_t size, const char* format, const tm* fields);

// ---- HTTP dates (http_date.cpp) ----

constexpr int kDateBufferSize = 64;
void format_http_date(char buffer[kDateBufferSize], int64_t time);
int64_t parse_http_date(const char* text);
int month_index(const char* text);

// ---- file system (file_system.cpp; file_system_posix.cpp, file_system_windows.cpp) ----

// Everything known about one file or folder.
struct FileInfo {
  int is_directory;
  int is_hidden;
  int64_t modification_time;
  int64_t size;
  FILE* stream;
  const char* memory_data;  // from the file_provider hook; never freed by the server
  int error;                // why stat_path or open_path found nothing (a system error code)
  int kept_fd = -1;         // the file, open, when stat_path_keeping_file kept it
};

void normalize_separators(char* path);
// The path as the system should see it, or the empty text when the path is unusable.
void to_native_path(const char* path, char out[kPathSize]);
int ends_in_name_character(const char* path);
// Content that stands in for files, asked first with every path: the server's file hook, handed
// down as a plain function. `provide` answers nullptr for a path it does not supply, else the
// content with its length in *length. An empty provider supplies nothing.
struct FileProvider {
  const char* (*provide)(const void* context, const char* path, int* length) = nullptr;
  const void* context = nullptr;
};
int stat_path(const FileProvider& files, const char* path, FileInfo* info);
// stat_path for a path about to be answered: where the system allows, the path is opened to be
// looked at, and a regular file stays open in info->kept_fd with that open file's size and
// time, so that answering it needs no second look-up. release_kept_file closes it.
int stat_path_keeping_file(const FileProvider& files, const char* path, FileInfo* info);
void release_kept_file(FileInfo* info);
int open_path(const FileProvider& files, const char* path, const char* mode, FileInfo* info);
// The longest path the system itself accepts, for files whose names are formed by the server
// rather than taken from a request (a folder's password file may lie past the 259-byte cut).
constexpr int kLongPathSize = 4096;
// open_path without the 259-byte cut: fails with ENAMETOOLONG when the path does not fit
// kLongPathSize. The other path rules hold.
int open_long_path(const FileProvider& files, const char* path, const char* mode, FileInfo* info);
// 0 when the folder was made, else the system's error code.
int make_directory(const char* path);
// 0 when the file was removed, else the system's error code. Folders are not removed.
int delete_file(const char* path);

// A file opened for its bytes by position: the body of a file answer.
// A file open for reading, with its size and time as it is open (a look-up by path before the
// open may have seen an earlier file).
struct ReadableFile {
  int fd = -1;
  int64_t size = 0;
  int64_t modification_time = 0;
};
// 0, or the system's error code. The path rules of open_path hold and a folder is refused.
int open_readable_file(const char* path, ReadableFile* file);
// Hands the descriptor kept by stat_path_keeping_file over to `file`, with the size and time
// looked up with it; false when none was kept.
bool take_kept_file(FileInfo* info, ReadableFile* file);
void close_readable_file(ReadableFile* file);

struct DirectoryHandle;
// nullptr, with the system's error code in *error, when the path names no folder.
DirectoryHandle* open_directory(const char* path, int* error);
const char* read_directory(DirectoryHandle* handle);
void close_directory(DirectoryHandle* handle);
// stat_path for `name`, an entry just read from `handle`, whose whole path is `path`: the same
// answer, the entry looked up relative to the open folder instead of by its whole path.
int stat_directory_entry(DirectoryHandle* handle, const FileProvider& files, const char* path,
                         const char* name, FileInfo* info);
// How the system's file names compare: whether names that differ only in ASCII case name the
// same file, and whether dots and blanks at the end of a path component are dropped (so that
// "a./b" opens "a/b"). Both hold on Windows.
struct FileNameRules {
  bool ignores_case;
  bool drops_trailing_dots_and_blanks;
};
extern const FileNameRules kFileNameRules;

// Whether the name is one the platform treats as hidden (a dot-file).
bool is_hidden_name(const char* name);

// ---- the user's own files (user_files.cpp) ----

// The folder where this user's cached files of `program` belong: $XDG_CACHE_HOME/PROGRAM, else
// ~/.cache/PROGRAM (%LOCALAPPDATA%\PROGRAM on Windows). 0, or ENOENT when no such place is
// known, ENAMETOOLONG when it does not fit.
int user_cache_folder(const char* program, char* out, size_t size);
// Makes the folder and any missing folder above it, each new one private to the user. 0 when it
// is a folder now, else the system's error code.
int make_private_folder(const char* path);
// Whether `path` is a regular file of this user that no other user may read or change.
bool is_private_file(const char* path);
// Writes `data` as the file `path`, private to the user from its first byte, and replaces the
// file of that name, if any, in one step. 0, or the system's error code.
int replace_private_file(const char* path, const char* data, size_t length);
// Writes `data` as the file `name` in a new folder of the system's temporary folder that only
// this user may enter (named after `folder_prefix`); its path goes to `out`. 0, or the system's
// error code.
int write_private_temporary_file(const char* folder_prefix, const char* name, const char* data,
                                 size_t length, char* out, size_t size);

// Reads up to `size` bytes of the open file at `offset` without moving its position. The bytes
// read, 0 at the end, less than 0 on an error.
int64_t read_file_at(int fd, void* buffer, size_t size, int64_t offset);

// The calls below take native paths: paths that to_native_path has produced (or that were
// formed from one), not cut to the 259-byte limit again.

// A stdio stream on a native path, or nullptr with errno set.
FILE* open_native_stream(const char* native, const char* mode);
// Creates a new hidden file in the folder of `target` for writing and reading ("w+b"), with a
// name no other file has; the replacement of an existing target keeps its permissions. Its
// path goes into `path` (size bytes). 0, or the system's error code.
int create_hidden_sibling(const char* target, char* path, size_t size, FILE** stream);
// Moves `from` over `to` in one step, replacing it; the result is not hidden. 0, or the
// system's error code.
int replace_file(const char* from, const char* to);
// 0 when the file was removed, else the system's error code.
int remove_native_file(const char* native);
// Moves the stream's position to `offset` from the start; 0 on success.
int seek_stream(FILE* stream, int64_t offset);
