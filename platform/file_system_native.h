// What file_system.cpp shares with the system's side of the file-system layer
// (file_system_posix.cpp, file_system_windows.cpp): the attributes read from the system, the
// rules that turn them into a FileInfo, and the UTF-8 check.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// One file or folder as the system describes it.
struct NativeAttributes {
  bool directory;
  bool hidden;  // the system's hidden attribute (a name's leading "." is checked apart)
  int64_t modification_time;
  int64_t size;
};

// Asks the file provider for the path. Stores its answer (or nullptr) in memory_data and, when
// it supplied content, its size.
bool ask_file_provider(const FileProvider& files, const char* path, FileInfo* info);
// The attributes of a native path: 0, or the system's error code.
int read_native_attributes(const char* native, NativeAttributes* attributes);
// read_native_attributes by way of opening the path where the system allows it: a regular file
// stays open in *fd (its attributes are the open file's); anything else leaves *fd at -1.
int open_native_attributes(const char* native, NativeAttributes* attributes, int* fd);
// The attributes of `name`, the entry just read from `handle`, whose native path is `native`,
// taken from the enumeration where the system allows: 0, or the system's error code.
int read_entry_attributes(DirectoryHandle* handle, const char* name, const char* native,
                          NativeAttributes* attributes);

// Windows: the UTF-16 path of a UTF-8 path (at most 259 bytes of it, separators normalised) in
// kPathSize units, or the empty text when it does not convert back to the same bytes.
void to_wide_path(const char* path, wchar_t out[kPathSize]);

// Strict UTF-8: no stray continuation bytes, no overlong forms, no UTF-16 surrogates, nothing
// above U+10FFFF, no character cut short by the end of the text.
bool is_valid_utf8(const unsigned char* text);
// What stat_path answers once the attributes are known (nullptr: not found, with `error`).
int describe(const char* path, const char* native, const NativeAttributes* attributes, int error,
             FileInfo* info);
// Opens a native path that has passed the path rules (nothing when it is empty); a folder is
// refused.
int open_native(const char* native, const char* mode, FileInfo* info);
