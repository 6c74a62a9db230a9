// The user's own files on POSIX systems: where a program of this user keeps its cache, and files
// that only this user may read (a private key among them), written so that no other user can read
// them at any moment and no reader ever sees half of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// The descriptor closes with its holder.
struct OwnedDescriptor {
  int fd = -1;
  explicit OwnedDescriptor(int descriptor) : fd(descriptor) {}
  ~OwnedDescriptor() {
    if (fd >= 0) close(fd);
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  int release() {
    int result = close(fd);
    fd = -1;
    return result;
  }
};

int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

// `length` bytes into a file just made for them: written, on the disk, closed.
int fill_new_file(OwnedDescriptor* file, const char* data, size_t length) {
  int error = write_all(file->fd, data, length);
  if (error == 0 && fsync(file->fd) != 0) error = errno;
  if (file->release() != 0 && error == 0) error = errno;
  return error;
}

bool fits(int written, size_t size) {
  return written >= 0 && static_cast<size_t>(written) < size;
}

}  // namespace

int user_cache_folder(const char* program, char* out, size_t size) {
  // A relative XDG_CACHE_HOME is to be ignored, as the base-directory convention says.
  const char* base = std::getenv("XDG_CACHE_HOME");
  int written = -1;
  if (base != nullptr && base[0] == '/') {
    written = std::snprintf(out, size, "%s/%s", base, program);
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return ENOENT;
    written = std::snprintf(out, size, "%s/.cache/%s", home, program);
  }
  return fits(written, size) ? 0 : ENAMETOOLONG;
}

int make_private_folder(const char* path) {
  char partial[kLongPathSize];
  if (!fits(std::snprintf(partial, sizeof partial, "%s", path), sizeof partial)) {
    return ENAMETOOLONG;
  }
  // Each folder along the way, then the folder itself.
  for (char* cursor = partial + 1;; cursor++) {
    bool end = *cursor == '\0';
    if (!end && *cursor != '/') continue;
    *cursor = '\0';
    if (mkdir(partial, 0700) != 0 && errno != EEXIST) return errno;
    if (end) break;
    *cursor = '/';
  }
  struct stat info;
  if (stat(partial, &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

bool is_private_file(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 077) == 0;
}

int replace_private_file(const char* path, const char* data, size_t length) {
  char temporary[kLongPathSize];
  if (!fits(std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path), sizeof temporary)) {
    return ENAMETOOLONG;
  }
  OwnedDescriptor file(mkostemp(temporary, O_CLOEXEC));  // mode 0600 from the start
  if (file.fd < 0) return errno;
  int error = fill_new_file(&file, data, length);
  if (error == 0 && rename(temporary, path) != 0) error = errno;
  if (error != 0) unlink(temporary);
  return error;
}

int write_private_temporary_file(const char* folder_prefix, const char* name, const char* data,
                                 size_t length, char* out, size_t size) {
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || base[0] != '/') base = "/tmp";
  char folder[kLongPathSize];
  if (!fits(std::snprintf(folder, sizeof folder, "%s/%s.XXXXXX", base, folder_prefix),
            sizeof folder)) {
    return ENAMETOOLONG;
  }
  // A folder of our own (mode 0700), so no other user can place or replace a file beside it.
  if (mkdtemp(folder) == nullptr) return errno;
  if (!fits(std::snprintf(out, size, "%s/%s", folder, name), size)) {
    rmdir(folder);
    return ENAMETOOLONG;
  }
  OwnedDescriptor file(open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.fd < 0) {
    int error = errno;
    rmdir(folder);
    return error;
  }
  int error = fill_new_file(&file, data, length);
  if (error != 0) {
    unlink(out);
    rmdir(folder);
  }
  return error;
}
