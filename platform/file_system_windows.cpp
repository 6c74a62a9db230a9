// The Windows side of the file-system layer: UTF-8 paths become UTF-16 through to_wide_path
// (at most 260 units, refused unless they convert back to the same bytes) and go to the
// wide-character calls: GetFileAttributesExW, _wfopen and _wopen, CreateDirectoryW,
// DeleteFileW, FindFirstFileW/FindNextFileW, MoveFileExW. A path that reaches a file through a
// short 8.3 name or an alternate data stream counts as not there. Failures come back as the C
// library's error numbers, so that every caller words them alike.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/file_system_native.h"

const FileNameRules kFileNameRules = {true, true};

struct DirectoryHandle {
  HANDLE search;                // INVALID_HANDLE_VALUE once the enumeration has ended
  WIN32_FIND_DATAW current;     // the entry the next read_directory returns
  char name[kPathSize];         // the entry last returned
  NativeAttributes attributes;  // and what the enumeration said about it
};

namespace {

int error_number(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

int last_error_number() {
  return error_number(GetLastError());
}

// A UTF-8 text as UTF-16 in `units` units; false when it does not convert or fit.
bool widen(const char* text, wchar_t* out, int units) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, units) != 0;
}

// 100-nanosecond intervals since 1601 as seconds since 1970.
int64_t seconds_since_1970(FILETIME time) {
  uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<int64_t>((ticks - 116444736000000000ull) / 10000000ull);
}

void from_find_data(const WIN32_FIND_DATAW& data, NativeAttributes* attributes) {
  attributes->directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes->hidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  attributes->modification_time = seconds_since_1970(data.ftLastWriteTime);
  attributes->size =
      static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// The components of a wide path, separators left out.
std::vector<std::wstring> components(const wchar_t* path) {
  std::vector<std::wstring> parts;
  std::wstring part;
  for (const wchar_t* c = path;; ++c) {
    if (*c == L'/' || *c == L'\\' || *c == L'\0') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
      if (*c == L'\0') break;
    } else {
      part += *c;
    }
  }
  return parts;
}

// Whether a path names its file in its own spelling: no ":" past a drive letter (no alternate
// data stream such as "a.txt::$DATA"), and no short 8.3 name such as "PROTEC~1" standing in for
// a longer one. Either would reach a file under a name that the URI checks never saw.
bool spelled_in_full(const wchar_t* wide) {
  for (const wchar_t* c = wide; *c != L'\0'; ++c) {
    if (*c == L':' && c - wide != 1) return false;
  }
  if (std::wcschr(wide, L'~') == nullptr) return true;  // every short name has a "~"
  std::vector<wchar_t> long_form(kLongPathSize);
  DWORD length = GetLongPathNameW(wide, long_form.data(), kLongPathSize);
  if (length == 0 || length >= kLongPathSize) return true;  // not there: nothing is reached
  std::vector<std::wstring> spelled = components(wide);
  std::vector<std::wstring> full = components(long_form.data());
  if (spelled.size() != full.size()) return false;
  for (size_t i = 0; i < spelled.size(); i++) {
    if (spelled[i].find(L'~') != std::wstring::npos &&
        _wcsicmp(spelled[i].c_str(), full[i].c_str()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The wide path of a UTF-8 path: the first 259 bytes, separators normalised, converted to at
// most 260 UTF-16 units; the empty text when it does not convert back to the same bytes.
void to_wide_path(const char* path, wchar_t out[kPathSize]) {
  char copy[kPathSize];
  size_t length = strnlen(path, kPathSize - 1);
  std::memcpy(copy, path, length);
  copy[length] = '\0';
  normalize_separators(copy);
  std::wmemset(out, 0, kPathSize);
  MultiByteToWideChar(CP_UTF8, 0, copy, -1, out, kPathSize);
  out[kPathSize - 1] = L'\0';
  char back[kPathSize] = "";
  WideCharToMultiByte(CP_UTF8, 0, out, -1, back, kPathSize, nullptr, nullptr);
  back[kPathSize - 1] = '\0';
  if (std::strcmp(back, copy) != 0) out[0] = L'\0';
}

// Windows answers look-ups by path from its attributes alone; nothing is kept open (an open
// handle would also stand in the way of replacing or deleting the file meanwhile).
int open_native_attributes(const char* native, NativeAttributes* attributes, int* fd) {
  *fd = -1;
  return read_native_attributes(native, attributes);
}

int read_native_attributes(const char* native, NativeAttributes* attributes) {
  wchar_t wide[kPathSize];
  to_wide_path(native, wide);
  if (wide[0] == L'\0' || !spelled_in_full(wide)) return ENOENT;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) return last_error_number();
  attributes->directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes->hidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  attributes->modification_time = seconds_since_1970(data.ftLastWriteTime);
  attributes->size =
      static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return 0;
}

int read_entry_attributes(DirectoryHandle* handle, const char* name, const char* native,
                          NativeAttributes* attributes) {
  if (std::strcmp(name, handle->name) != 0) return read_native_attributes(native, attributes);
  *attributes = handle->attributes;
  return 0;
}

int open_native(const char* native, const char* mode, FileInfo* info) {
  info->stream = nullptr;
  info->error = 0;
  wchar_t wide[kLongPathSize];
  wchar_t wide_mode[20];
  if (native[0] == '\0' || !widen(native, wide, kLongPathSize) || !widen(mode, wide_mode, 20) ||
      !spelled_in_full(wide)) {
    info->error = ENOENT;
    return 0;
  }
  DWORD found = GetFileAttributesW(wide);
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY)) {
    info->error = EISDIR;
    return 0;
  }
  FILE* stream = _wfopen(wide, wide_mode);
  if (stream == nullptr) {
    info->error = errno != 0 ? errno : ENOENT;
    return 0;
  }
  info->stream = stream;
  return 1;
}

int open_readable_file(const char* path, ReadableFile* file) {
  wchar_t wide[kPathSize];
  to_wide_path(path, wide);
  if (wide[0] == L'\0' || !spelled_in_full(wide)) return ENOENT;
  DWORD found = GetFileAttributesW(wide);
  if (found == INVALID_FILE_ATTRIBUTES) return last_error_number();
  if (found & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  int fd = _wopen(wide, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return errno;
  struct _stati64 attributes;
  if (_fstati64(fd, &attributes) != 0) {
    int error = errno;
    _close(fd);
    return error;
  }
  file->fd = fd;
  file->size = attributes.st_size;
  file->modification_time = attributes.st_mtime;
  return 0;
}

void close_readable_file(ReadableFile* file) {
  if (file->fd >= 0) _close(file->fd);
  file->fd = -1;
}

int64_t read_file_at(int fd, void* buffer, size_t size, int64_t offset) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED position = {};
  position.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  position.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handle, buffer, wanted, &got, &position)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

// Unlike to_wide_path, the conversion here has no round-trip check.
int make_directory(const char* path) {
  char native[kPathSize];
  to_native_path(path, native);
  wchar_t wide[kPathSize];
  if (native[0] == '\0' || !widen(native, wide, kPathSize)) return ENOENT;
  return CreateDirectoryW(wide, nullptr) ? 0 : last_error_number();
}

int delete_file(const char* path) {
  wchar_t wide[kPathSize];
  to_wide_path(path, wide);
  if (wide[0] == L'\0' || !spelled_in_full(wide)) return ENOENT;
  return DeleteFileW(wide) ? 0 : last_error_number();
}

DirectoryHandle* open_directory(const char* path, int* error) {
  if (path == nullptr) {
    *error = EINVAL;
    return nullptr;
  }
  wchar_t wide[kPathSize + 2];
  to_wide_path(path, wide);
  if (wide[0] == L'\0' || !spelled_in_full(wide)) {
    *error = ENOENT;
    return nullptr;
  }
  DWORD found = GetFileAttributesW(wide);
  if (found == INVALID_FILE_ATTRIBUTES) {
    *error = last_error_number();
    return nullptr;
  }
  if ((found & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = ENOTDIR;
    return nullptr;
  }
  // The search pattern is the folder, a backslash and "*", within 260 units.
  size_t length = std::wcslen(wide);
  if (length > kPathSize - 3) {
    *error = ENAMETOOLONG;
    return nullptr;
  }
  if (length > 0 && wide[length - 1] != L'/' && wide[length - 1] != L'\\') wide[length++] = L'\\';
  wide[length++] = L'*';
  wide[length] = L'\0';
  auto* handle = static_cast<DirectoryHandle*>(std::calloc(1, sizeof(DirectoryHandle)));
  if (handle == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  *error = 0;
  // A folder that cannot be read still gives a handle; its first read reports the end.
  handle->search = FindFirstFileW(wide, &handle->current);
  return handle;
}

// Entries come in the system's order, "." and ".." included. A name that does not fit the
// name buffer is skipped.
const char* read_directory(DirectoryHandle* handle) {
  while (handle->search != INVALID_HANDLE_VALUE) {
    int written = WideCharToMultiByte(CP_UTF8, 0, handle->current.cFileName, -1, handle->name,
                                      sizeof handle->name, nullptr, nullptr);
    from_find_data(handle->current, &handle->attributes);
    if (!FindNextFileW(handle->search, &handle->current)) {
      FindClose(handle->search);
      handle->search = INVALID_HANDLE_VALUE;
    }
    if (written > 0) return handle->name;
  }
  handle->name[0] = '\0';
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

void close_directory(DirectoryHandle* handle) {
  if (handle == nullptr) return;
  if (handle->search != INVALID_HANDLE_VALUE) FindClose(handle->search);
  std::free(handle);
}

FILE* open_native_stream(const char* native, const char* mode) {
  wchar_t wide[kLongPathSize];
  wchar_t wide_mode[20];
  if (!widen(native, wide, kLongPathSize) || !widen(mode, wide_mode, 20)) {
    errno = ENOENT;
    return nullptr;
  }
  return _wfopen(wide, wide_mode);
}

int create_hidden_sibling(const char* target, char* path, size_t size, FILE** stream) {
  static std::atomic<unsigned> counter{0};
  const char* last_slash = std::strrchr(target, '/');
  int folder_length = last_slash != nullptr ? static_cast<int>(last_slash - target) + 1 : 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(path, size, "%.*s.upload-%lx-%x-%llx", folder_length, target,
                  static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1),
                  static_cast<unsigned long long>(GetTickCount64()));
    wchar_t wide[kLongPathSize];
    if (!widen(path, wide, kLongPathSize)) {
      path[0] = '\0';
      return ENOENT;
    }
    HANDLE file = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      path[0] = '\0';
      return error_number(error);
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(file);
      return EMFILE;
    }
    *stream = _fdopen(fd, "w+b");
    if (*stream == nullptr) {
      int error = errno;
      _close(fd);
      return error;
    }
    return 0;
  }
  path[0] = '\0';
  return EEXIST;
}

int replace_file(const char* from, const char* to) {
  wchar_t wide_from[kLongPathSize];
  wchar_t wide_to[kLongPathSize];
  if (!widen(from, wide_from, kLongPathSize) || !widen(to, wide_to, kLongPathSize)) return ENOENT;
  // The file was hidden while it filled; the file it becomes is not.
  DWORD found = GetFileAttributesW(wide_from);
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_HIDDEN)) {
    DWORD shown = found & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW(wide_from, shown != 0 ? shown : FILE_ATTRIBUTE_NORMAL);
  }
  return MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING) ? 0 : last_error_number();
}

int remove_native_file(const char* native) {
  wchar_t wide[kLongPathSize];
  if (!widen(native, wide, kLongPathSize)) return ENOENT;
  return DeleteFileW(wide) ? 0 : last_error_number();
}

int seek_stream(FILE* stream, int64_t offset) {
  return _fseeki64(stream, offset, SEEK_SET);
}
