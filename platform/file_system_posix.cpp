// The POSIX side of the file-system layer: stat and fstatat, stdio and descriptor opening,
// mkdir, unlink, rename and opendir/readdir on UTF-8 paths as they are.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/file_system_native.h"

const FileNameRules kFileNameRules = {false, false};

struct DirectoryHandle {
  DIR* search;           // nullptr once the enumeration has ended
  char name[kPathSize];  // the entry last returned
};

namespace {

void from_stat(const struct stat& status, NativeAttributes* attributes) {
  attributes->directory = S_ISDIR(status.st_mode);
  attributes->hidden = false;
  attributes->modification_time = status.st_mtime;
  attributes->size = status.st_size;
}

}  // namespace

int read_native_attributes(const char* native, NativeAttributes* attributes) {
  struct stat status;
  if (stat(native, &status) != 0) return errno;
  from_stat(status, attributes);
  return 0;
}

int open_native_attributes(const char* native, NativeAttributes* attributes, int* fd) {
  *fd = -1;
  // Non-blocking, so that a pipe or device in the folder cannot hold the worker in open.
  int opened = open(native, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) {
    // Nothing there answers as stat would; a file that cannot be opened (no permission, a
    // socket) is described by stat as before.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP) {
      return errno;
    }
    return read_native_attributes(native, attributes);
  }
  struct stat status;
  if (fstat(opened, &status) != 0) {
    int error = errno;
    close(opened);
    return error;
  }
  from_stat(status, attributes);
  if (S_ISREG(status.st_mode)) {
    *fd = opened;
  } else {
    close(opened);
  }
  return 0;
}

int read_entry_attributes(DirectoryHandle* handle, const char* name, const char* native,
                          NativeAttributes* attributes) {
  if (handle->search == nullptr) return read_native_attributes(native, attributes);
  struct stat status;
  if (fstatat(dirfd(handle->search), name, &status, 0) != 0) return errno;
  from_stat(status, attributes);
  return 0;
}

int open_native(const char* native, const char* mode, FileInfo* info) {
  info->stream = nullptr;
  info->error = 0;
  if (native[0] == '\0') {
    info->error = ENOENT;
    return 0;
  }
  // A file opened only to be read is looked up without a stream first: most such look-ups
  // (a folder's password file) find nothing, and a stream would be made and freed for nothing.
  bool read_only = std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0;
  int fd = read_only ? open(native, O_RDONLY | O_CLOEXEC) : -1;
  FILE* stream = read_only ? (fd >= 0 ? fdopen(fd, mode) : nullptr) : std::fopen(native, mode);
  if (stream == nullptr) {
    info->error = errno;
    if (fd >= 0) close(fd);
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

int64_t read_file_at(int fd, void* buffer, size_t size, int64_t offset) {
  return pread(fd, buffer, size, static_cast<off_t>(offset));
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

FILE* open_native_stream(const char* native, const char* mode) {
  return std::fopen(native, mode);
}

int create_hidden_sibling(const char* target, char* path, size_t size, FILE** stream) {
  static std::atomic<unsigned> counter{0};
  const char* last_slash = std::strrchr(target, '/');
  int folder_length = last_slash != nullptr ? static_cast<int>(last_slash - target) + 1 : 0;
  struct stat existing;
  bool replaces = stat(target, &existing) == 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    snprintf(path, size, "%.*s.upload-%x-%x-%lx", folder_length, target,
             static_cast<unsigned>(getpid()), counter.fetch_add(1),
             static_cast<unsigned long>(now.tv_nsec));
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      int error = errno;
      path[0] = '\0';
      return error;
    }
    // The replacement keeps the permissions of the file it replaces.
    if (replaces) fchmod(fd, existing.st_mode & 07777);
    *stream = fdopen(fd, "w+b");
    if (*stream == nullptr) {
      int error = errno;
      close(fd);
      return error;
    }
    return 0;
  }
  path[0] = '\0';
  return EEXIST;
}

int replace_file(const char* from, const char* to) {
  return rename(from, to) == 0 ? 0 : errno;
}

int remove_native_file(const char* native) {
  return unlink(native) == 0 ? 0 : errno;
}

int seek_stream(FILE* stream, int64_t offset) {
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
}
