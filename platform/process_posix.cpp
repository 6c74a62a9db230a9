// The launcher's system services on POSIX: /proc/self/exe, a console that takes UTF-8, and
// the open command through xdg-open or /bin/sh -c, waited for with posix_spawn and waitpid.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process.h"

extern char** environ;

namespace {

constexpr const char* kDefaultOpenCommand = "start";
constexpr const char* kBrowserOpener = "xdg-open";
constexpr const char* kShell = "/bin/sh";

// Runs a program and waits for it. The server may have set SIGPIPE to be ignored; the child
// gets the default back.
void run_and_wait(const char* program, char* const arguments[], bool search_path) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  int result = search_path ? posix_spawnp(&child, program, nullptr, &attributes, arguments, environ)
                           : posix_spawn(&child, program, nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) return;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void utf8_arguments(int* argc, char*** argv) {}

bool executable_path(char* out, size_t size) {
  ssize_t length = readlink("/proc/self/exe", out, size - 1);
  if (length <= 0 || static_cast<size_t>(length) >= size - 1) return false;
  out[length] = '\0';
  return true;
}

void console_text(const char* text, char* out, size_t size) {
  std::snprintf(out, size, "%s", text);
}

void run_open_command(const char* open_command, const char* command_line, const char* target) {
  if (std::strcmp(open_command, kDefaultOpenCommand) == 0) {
    char* arguments[] = {const_cast<char*>(kBrowserOpener), const_cast<char*>(target), nullptr};
    run_and_wait(kBrowserOpener, arguments, true);
  } else {
    char* arguments[] = {const_cast<char*>(kShell), const_cast<char*>("-c"),
                         const_cast<char*>(command_line), nullptr};
    run_and_wait(kShell, arguments, false);
  }
}
