// File-system access with UTF-8 paths: the path rules every file operation of the server goes
// through (length limit, "\" as a second separator, strict UTF-8, the last-character rule for
// files), attribute reading and opening with the file_provider hook asked first, folder
// creation, file deletion and folder enumeration.
//
// A path that breaks a rule is "unusable": it converts to the empty text, and every operation
// on it fails as if nothing were there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

struct DirectoryHandle {
  DIR* search;           // nullptr once the enumeration has ended
  char name[kPathSize];  // the entry last returned
};

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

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
  for (size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '\\') path[i] = '/';
    if (path[i] == '/' && i > 0) {
      size_t next = i + 1;
      while (is_separator(path[next])) ++next;
      if (next > i + 1) std::memmove(path + i + 1, path + next, std::strlen(path + next) + 1);
    }
  }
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

namespace {

// What stat_path answers once the attributes are known (or not): the path's rules applied.
int describe(const char* path, const char* native, const struct stat* attributes, int error,
             FileInfo* info) {
  if (attributes == nullptr) {
    clear(info);
    info->error = error;
    return 0;
  }
  info->size = attributes->st_size;
  info->is_directory = S_ISDIR(attributes->st_mode) ? 1 : 0;
  info->is_hidden = last_component_is_hidden(native) ? 1 : 0;
  info->modification_time = attributes->st_mtime;

  // A file whose name ends in a dot, a blank, "~" or another ASCII sign does not exist (no
  // trailing dots or blanks that some systems drop, no "name~" copies of a protected file); a
  // folder is accepted whatever its last character.
  if (!info->is_directory && !ends_in_name_character(path)) {
    clear(info);
    info->error = ENOENT;
  }
  return info->modification_time != 0 ? 1 : 0;
}

}  // namespace

int stat_path(const FileProvider& files, const char* path, FileInfo* info) {
  if (ask_file_provider(files, path, info)) return 1;
  char native[kPathSize];
  to_native_path(path, native);
  struct stat attributes;
  if (native[0] == '\0') return describe(path, native, nullptr, ENOENT, info);
  if (stat(native, &attributes) != 0) return describe(path, native, nullptr, errno, info);
  return describe(path, native, &attributes, 0, info);
}

int stat_directory_entry(DirectoryHandle* handle, const FileProvider& files, const char* path,
                         const char* name, FileInfo* info) {
  if (ask_file_provider(files, path, info)) return 1;
  char native[kPathSize];
  to_native_path(path, native);
  // A path cut at the size limit names something else than the entry: ask by that path.
  bool whole = std::strlen(path) < kPathSize - 1 && handle->search != nullptr;
  if (native[0] == '\0' || !whole) return stat_path(FileProvider{}, path, info);
  struct stat attributes;
  if (fstatat(dirfd(handle->search), name, &attributes, 0) != 0) {
    return describe(path, native, nullptr, errno, info);
  }
  return describe(path, native, &attributes, 0, info);
}

namespace {

// Opens a native path that has passed the path rules (nothing when it is empty).
int open_native(const char* native, const char* mode, FileInfo* info) {
  info->stream = nullptr;
  info->error = 0;
  if (native[0] == '\0') {
    info->error = ENOENT;
    return 0;
  }
  FILE* stream = std::fopen(native, mode);
  if (stream == nullptr) {
    info->error = errno;
    return 0;
  }
  // A folder opens as a stream here but reads nothing; it is not a file to serve or parse.
  struct stat attributes;
  if (fstat(fileno(stream), &attributes) == 0 && S_ISDIR(attributes.st_mode)) {
    std::fclose(stream);
    info->error = EISDIR;
    return 0;
  }
  info->stream = stream;
  return 1;
}

}  // namespace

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

int open_readable_file(const char* path, ReadableFile* file) {
  char native[kPathSize];
  to_native_path(path, native);
  if (native[0] == '\0') return ENOENT;
  int fd = open(native, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat attributes;
  int error = fstat(fd, &attributes) != 0 ? errno : S_ISDIR(attributes.st_mode) ? EISDIR : 0;
  if (error != 0) {
    close(fd);
    return error;
  }
  file->fd = fd;
  file->size = attributes.st_size;
  file->modification_time = attributes.st_mtime;
  return 0;
}

void close_readable_file(ReadableFile* file) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
}

int make_directory(const char* path) {
  char native[kPathSize];
  to_native_path(path, native);
  if (native[0] == '\0') return ENOENT;
  return mkdir(native, 0777) == 0 ? 0 : errno;
}

int delete_file(const char* path) {
  char native[kPathSize];
  to_native_path(path, native);
  if (native[0] == '\0') return ENOENT;
  return unlink(native) == 0 ? 0 : errno;
}

DirectoryHandle* open_directory(const char* path, int* error) {
  if (path == nullptr) {
    *error = EINVAL;
    return nullptr;
  }
  char native[kPathSize];
  to_native_path(path, native);
  struct stat attributes;
  if (native[0] == '\0') {
    *error = ENOENT;
    return nullptr;
  }
  if (stat(native, &attributes) != 0) {
    *error = errno;
    return nullptr;
  }
  if (!S_ISDIR(attributes.st_mode)) {
    *error = ENOTDIR;
    return nullptr;
  }
  auto* handle = static_cast<DirectoryHandle*>(std::calloc(1, sizeof(DirectoryHandle)));
  if (handle == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  *error = 0;
  // A folder that cannot be read still gives a handle; its first read reports the end.
  handle->search = opendir(native);
  return handle;
}

// Entries come in the system's order, "." and ".." included. A name too long for the name
// buffer is skipped.
const char* read_directory(DirectoryHandle* handle) {
  while (handle->search != nullptr) {
    dirent* entry = readdir(handle->search);
    if (entry == nullptr) {
      closedir(handle->search);
      handle->search = nullptr;
      break;
    }
    size_t length = std::strlen(entry->d_name);
    if (length >= sizeof handle->name) continue;
    std::memcpy(handle->name, entry->d_name, length + 1);
    return handle->name;
  }
  return nullptr;
}

void close_directory(DirectoryHandle* handle) {
  if (handle == nullptr) return;
  if (handle->search != nullptr) closedir(handle->search);
  std::free(handle);
}

bool is_hidden_name(const char* name) {
  return name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}
