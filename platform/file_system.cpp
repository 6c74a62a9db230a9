// File-system access with UTF-8 paths: the path rules every file operation of the server goes
// through (length limit, "\" as a second separator, strict UTF-8, the last-character rule for
// files), attribute reading and opening with the file_provider hook asked first, folder
// creation, file deletion and folder enumeration.
//
// A path that breaks a rule is "unusable": it converts to the empty text, and every operation
// on it fails as if nothing were there.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_system_native.h"

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

// Strict UTF-8: no stray continuation bytes, no overlong forms, no UTF-16 surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, and no character cut short by the end of the text.
bool is_valid_utf8(const unsigned char* text) {
  while (*text != 0) {
    unsigned char lead = *text++;
    if (lead < 0x80) continue;
    int more;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;  // continuation byte, C0/C1 (always overlong) or F5..FF
    }
    if (*text < low || *text > high) return false;
    ++text;
    while (--more > 0) {
      if (*text < 0x80 || *text > 0xBF) return false;
      ++text;
    }
  }
  return true;
}

namespace {

// Copies at most kPathSize - 1 bytes of the path and applies the separator rules.
void bounded_normalized_copy(const char* path, char out[kPathSize]) {
  size_t length = strnlen(path, kPathSize - 1);
  std::memcpy(out, path, length);
  out[length] = '\0';
  normalize_separators(out);
}

void clear(FileInfo* info) {
  *info = FileInfo{};
}

}  // namespace

// Asks the file provider for the path. Stores its answer (or nullptr) in memory_data and, when
// it supplied content, its size.
bool ask_file_provider(const FileProvider& files, const char* path, FileInfo* info) {
  info->memory_data = nullptr;
  info->error = 0;
  if (files.provide == nullptr) return false;
  int length = 0;
  info->memory_data = files.provide(files.context, path, &length);
  if (info->memory_data == nullptr) return false;
  info->size = length;
  return true;
}

namespace {

// The last component of a native path, trailing separators left out.
bool last_component_is_hidden(const char* native) {
  size_t end = std::strlen(native);
  while (end > 0 && native[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && native[start - 1] != '/') --start;
  char name[kPathSize];
  std::memcpy(name, native + start, end - start);
  name[end - start] = '\0';
  return is_hidden_name(name);
}

}  // namespace

// "\" counts as a separator and becomes "/"; a run of separators shrinks to one, except that a
// path beginning with two separators keeps both.
void normalize_separators(char* path) {
  // One pass, the text written over itself: every path of a folder's entries goes through here.
  size_t out = 0;
  for (size_t in = 0; path[in] != '\0'; ++in) {
    char c = is_separator(path[in]) ? '/' : path[in];
    if (c == '/' && out > 1 && path[out - 1] == '/') continue;  // a run after the first byte
    path[out++] = c;
  }
  path[out] = '\0';
}

void to_native_path(const char* path, char out[kPathSize]) {
  bounded_normalized_copy(path, out);
  if (!is_valid_utf8(reinterpret_cast<const unsigned char*>(out))) out[0] = '\0';
}

int ends_in_name_character(const char* path) {
  size_t length = std::strlen(path);
  if (length == 0) return 0;
  unsigned char last = static_cast<unsigned char>(path[length - 1]);
  if (last < 0x80) {
    return (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z') ||
           (last >= '0' && last <= '9') || last == '_' || last == '-';
  }
  // A name may end in an accented letter or any other whole non-ASCII character; a lone
  // continuation or lead byte is no character at all.
  size_t start = length - 1;
  while (start > 0 && length - start < 4 &&
         (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80) {
    --start;
  }
  unsigned char lead = static_cast<unsigned char>(path[start]);
  size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  return expected == length - start &&
         is_valid_utf8(reinterpret_cast<const unsigned char*>(path + start));
}

// What stat_path answers once the attributes are known (or not): the path's rules applied.
int describe(const char* path, const char* native, const NativeAttributes* attributes, int error,
             FileInfo* info) {
  if (attributes == nullptr) {
    clear(info);
    info->error = error;
    return 0;
  }
  info->size = attributes->size;
  info->is_directory = attributes->directory ? 1 : 0;
  info->is_hidden = attributes->hidden || last_component_is_hidden(native) ? 1 : 0;
  info->modification_time = attributes->modification_time;

  // A file whose name ends in a dot, a blank, "~" or another ASCII sign does not exist (no
  // trailing dots or blanks that some systems drop, no "name~" copies of a protected file); a
  // folder is accepted whatever its last character.
  if (!info->is_directory && !ends_in_name_character(path)) {
    clear(info);
    info->error = ENOENT;
  }
  return info->modification_time != 0 ? 1 : 0;
}

namespace {

// stat_path, with a regular file kept open in info->kept_fd when `keep` asks for it and the
// system allows.
int look_up_path(const FileProvider& files, const char* path, FileInfo* info, bool keep) {
  if (ask_file_provider(files, path, info)) return 1;
  char native[kPathSize];
  to_native_path(path, native);
  if (native[0] == '\0') return describe(path, native, nullptr, ENOENT, info);
  NativeAttributes attributes;
  ReadableFile opened;
  int error = keep ? open_native_attributes(native, &attributes, &opened.fd)
                   : read_native_attributes(native, &attributes);
  int found = describe(path, native, error == 0 ? &attributes : nullptr, error, info);
  if (found && !info->is_directory && opened.fd >= 0) {
    info->kept_fd = opened.fd;
  } else {
    close_readable_file(&opened);
  }
  return found;
}

}  // namespace

int stat_path(const FileProvider& files, const char* path, FileInfo* info) {
  return look_up_path(files, path, info, false);
}

int stat_path_keeping_file(const FileProvider& files, const char* path, FileInfo* info) {
  return look_up_path(files, path, info, true);
}

void release_kept_file(FileInfo* info) {
  ReadableFile kept;
  if (take_kept_file(info, &kept)) close_readable_file(&kept);
}

bool take_kept_file(FileInfo* info, ReadableFile* file) {
  if (info->kept_fd < 0) return false;
  file->fd = info->kept_fd;
  file->size = info->size;
  file->modification_time = info->modification_time;
  info->kept_fd = -1;
  return true;
}

int stat_directory_entry(DirectoryHandle* handle, const FileProvider& files, const char* path,
                         const char* name, FileInfo* info) {
  if (ask_file_provider(files, path, info)) return 1;
  char native[kPathSize];
  to_native_path(path, native);
  // A path cut at the size limit names something else than the entry: ask by that path.
  if (native[0] == '\0' || std::strlen(path) >= kPathSize - 1) {
    return stat_path(FileProvider{}, path, info);
  }
  NativeAttributes attributes;
  int error = read_entry_attributes(handle, name, native, &attributes);
  return describe(path, native, error == 0 ? &attributes : nullptr, error, info);
}

int open_path(const FileProvider& files, const char* path, const char* mode, FileInfo* info) {
  if (ask_file_provider(files, path, info)) return 1;
  char native[kPathSize];
  to_native_path(path, native);
  return open_native(native, mode, info);
}

int open_long_path(const FileProvider& files, const char* path, const char* mode, FileInfo* info) {
  if (ask_file_provider(files, path, info)) return 1;
  size_t length = std::strlen(path);
  if (length >= kLongPathSize) {
    info->stream = nullptr;
    info->error = ENAMETOOLONG;
    return 0;
  }
  char native[kLongPathSize];
  std::memcpy(native, path, length + 1);
  normalize_separators(native);
  if (!is_valid_utf8(reinterpret_cast<const unsigned char*>(native))) native[0] = '\0';
  return open_native(native, mode, info);
}

bool is_hidden_name(const char* name) {
  return name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}
