// The user's own files on Windows: the cache folder under %LOCALAPPDATA%, and files that only
// this user reads, written whole before they take their name. The folders under the user's
// profile carry the user's own access list, which the files made in them inherit.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// Wide buffers are counted in wchar_t units, so one path needs the same count of them as it needs
// bytes in a narrow buffer.
constexpr int kWideSize = kLongPathSize;

// snprintf gives a negative number on an error, else the length it wanted to write; a length equal
// to size means the NUL was cut, so with size 10 a result of 10 fails.
bool fits(int written, size_t size) {
  return written >= 0 && static_cast<size_t>(written) < size;
}

// UTF-8 to UTF-16; false when it does not convert or does not fit.
bool widen(const char* text, wchar_t* out, int size) {
  // A length of -1 converts the NUL as well, so a result above zero means a whole, terminated
  // string.
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, size) > 0;
}

bool narrow(const wchar_t* text, char* out, size_t size) {
  return WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr) >
         0;
}

// Win32 errors become errno values for callers that speak errno; any code not listed here becomes
// EIO.
int error_number(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// The handle closes with its holder.
struct OwnedHandle {
  HANDLE handle;
  explicit OwnedHandle(HANDLE opened) : handle(opened) {}
  ~OwnedHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
};

// A new file of that name with `length` bytes: written, on the disk, closed. 0, or an errno
// value.
int write_new_file(const wchar_t* path, const char* data, size_t length) {
  // CREATE_NEW fails with ERROR_FILE_EXISTS when the name is taken, and share mode 0 keeps other
  // opens out while the file is written.
  OwnedHandle file(
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) return error_number(GetLastError());
  while (length > 0) {
    // Each write is capped at 1 GiB so the count fits a DWORD; 3 GiB goes out in three writes.
    DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
    DWORD written = 0;
    // A write that moves nothing counts as a failure, so the loop cannot spin for ever.
    if (!WriteFile(file.handle, data, chunk, &written, nullptr) || written == 0) {
      int error = error_number(GetLastError());
      // The handle closes before the delete, and is marked invalid so the destructor does not
      // close it twice.
      CloseHandle(file.handle);
      file.handle = INVALID_HANDLE_VALUE;
      DeleteFileW(path);
      return error;
    }
    data += written;
    length -= written;
  }
  // Flushing puts the bytes on the disk before any caller gives the file its final name.
  if (!FlushFileBuffers(file.handle)) {
    int error = error_number(GetLastError());
    CloseHandle(file.handle);
    file.handle = INVALID_HANDLE_VALUE;
    DeleteFileW(path);
    return error;
  }
  return 0;
}

// A name no other process of this moment uses: the process number and a counter.
void unique_suffix(char* out, size_t size) {
  // One counter serves all threads, and the increment is atomic, so two calls in one process never
  // get the same pair, for example "1234.1" and "1234.2".
  static LONG counter = 0;
  std::snprintf(out, size, "%lu.%ld", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<long>(InterlockedIncrement(&counter)));
}

}  // namespace

int user_cache_folder(const char* program, char* out, size_t size) {
  wchar_t base[kWideSize];
  DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", base, kWideSize);
  // Zero means the variable is unset; a value that does not fit is reported by its required size,
  // which is at least kWideSize.
  if (length == 0 || length >= static_cast<DWORD>(kWideSize)) return ENOENT;
  char narrowed[kLongPathSize];
  if (!narrow(base, narrowed, sizeof narrowed)) return ENAMETOOLONG;
  return fits(std::snprintf(out, size, "%s\\%s", narrowed, program), size) ? 0 : ENAMETOOLONG;
}

int make_private_folder(const char* path) {
  char partial[kLongPathSize];
  if (!fits(std::snprintf(partial, sizeof partial, "%s", path), sizeof partial)) {
    return ENAMETOOLONG;
  }
  // Each folder along the way, then the folder itself; a drive ("C:") is not made.
  for (char* cursor = partial + 1;; cursor++) {
    bool end = *cursor == '\0';
    if (!end && *cursor != '/' && *cursor != '\\') continue;
    char separator = *cursor;
    *cursor = '\0';
    wchar_t wide[kWideSize];
    if (!widen(partial, wide, kWideSize)) return ENAMETOOLONG;
    bool drive = cursor - partial == 2 && partial[1] == ':';
    // An existing name is accepted here even when it is a file; the attribute test below turns
    // that case into ENOTDIR.
    if (!drive && !CreateDirectoryW(wide, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return error_number(GetLastError());
    }
    if (end) break;
    *cursor = separator;
  }
  wchar_t wide[kWideSize];
  if (!widen(partial, wide, kWideSize)) return ENAMETOOLONG;
  DWORD attributes = GetFileAttributesW(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) return error_number(GetLastError());
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOTDIR;
}

bool is_private_file(const char* path) {
  wchar_t wide[kWideSize];
  if (!widen(path, wide, kWideSize)) return false;
  DWORD attributes = GetFileAttributesW(wide);
  // Folders and reparse points such as links and junctions are refused, so only a plain file
  // counts.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

int replace_private_file(const char* path, const char* data, size_t length) {
  char temporary[kLongPathSize];
  char suffix[48];
  // The temporary name sits beside the target, as in "data.json.1234.5", so the move below stays
  // within one folder.
  unique_suffix(suffix, sizeof suffix);
  if (!fits(std::snprintf(temporary, sizeof temporary, "%s.%s", path, suffix), sizeof temporary)) {
    return ENAMETOOLONG;
  }
  wchar_t wide_temporary[kWideSize];
  wchar_t wide_path[kWideSize];
  if (!widen(temporary, wide_temporary, kWideSize) || !widen(path, wide_path, kWideSize)) {
    return ENAMETOOLONG;
  }
  int error = write_new_file(wide_temporary, data, length);
  if (error != 0) return error;
  // The target is replaced, and write-through returns only once the move is on the disk; on
  // failure the temporary file is removed and the target is left as it was.
  if (!MoveFileExW(wide_temporary, wide_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = error_number(GetLastError());
    DeleteFileW(wide_temporary);
  }
  return error;
}

int write_private_temporary_file(const char* folder_prefix, const char* name, const char* data,
                                 size_t length, char* out, size_t size) {
  wchar_t base[kWideSize];
  DWORD base_length = GetTempPathW(kWideSize, base);
  if (base_length == 0 || base_length >= static_cast<DWORD>(kWideSize)) return ENOENT;
  char narrowed[kLongPathSize];
  if (!narrow(base, narrowed, sizeof narrowed)) return ENAMETOOLONG;
  char suffix[48];
  unique_suffix(suffix, sizeof suffix);
  char folder[kLongPathSize];
  // GetTempPathW's answer ends in a separator.
  if (!fits(std::snprintf(folder, sizeof folder, "%s%s.%s", narrowed, folder_prefix, suffix),
            sizeof folder) ||
      !fits(std::snprintf(out, size, "%s\\%s", folder, name), size)) {
    return ENAMETOOLONG;
  }
  wchar_t wide_folder[kWideSize];
  wchar_t wide_file[kWideSize];
  if (!widen(folder, wide_folder, kWideSize) || !widen(out, wide_file, kWideSize)) {
    return ENAMETOOLONG;
  }
  // CreateDirectoryW fails on a name that exists, so the file goes into a folder this call made.
  if (!CreateDirectoryW(wide_folder, nullptr)) return error_number(GetLastError());
  int error = write_new_file(wide_file, data, length);
  // write_new_file has already deleted its file on failure, so the folder is empty and can be
  // removed; `out` still holds the path.
  if (error != 0) RemoveDirectoryW(wide_folder);
  return error;
}
