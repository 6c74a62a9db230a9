// Runs the vexora-server executable as a child process with its standard output on a pipe (or
// on a terminal, a pseudo-terminal in raw mode), so that a test reads the console report as it
// appears, and ends the process when the test is done. Every read is bounded in time; a
// launcher still running at the end is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// The last line of the console report.
inline const std::string kReportEnd = "Close this window to stop the server!\n\n\n";

struct LauncherProcess {
  pid_t pid = -1;
  int output_fd = -1;
  std::string output;  // everything read from standard output so far

  explicit LauncherProcess(const std::vector<std::string>& arguments, bool on_terminal = false) {
    int pipe_ends[2];
    if (on_terminal ? !open_terminal(pipe_ends) : pipe(pipe_ends) != 0) return;
    std::vector<std::string> all = {VX_LAUNCHER_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    output_fd = pipe_ends[0];
  }

  ~LauncherProcess() {
    stop();
    if (output_fd >= 0) close(output_fd);
  }

  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  // Reads until `text` has appeared, the output ends or `timeout_ms` has passed.
  bool read_until(const std::string& text, int timeout_ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Reads to the end of the output and returns the exit status, or -1 when the process has not
  // ended within `timeout_ms` (it is killed then).
  int wait_for_exit(int timeout_ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_some(deadline)) {
    }
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return -1;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // The port of the first address in the report, or 0.
  int port() const {
    size_t address = output.find("://");
    if (address == std::string::npos) return 0;
    size_t colon = output.find(':', address + 3);
    return colon == std::string::npos ? 0 : std::atoi(output.c_str() + colon + 1);
  }

 private:
  // A pseudo-terminal as a pipe: ends[0] the side the test reads, ends[1] the launcher's
  // standard output. Raw mode, so the output arrives as written (no "\r" added).
  static bool open_terminal(int ends[2]) {
    ends[0] = posix_openpt(O_RDWR | O_NOCTTY);
    if (ends[0] < 0) return false;
    const char* name = grantpt(ends[0]) == 0 && unlockpt(ends[0]) == 0 ? ptsname(ends[0]) : nullptr;
    ends[1] = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
    termios mode;
    if (ends[1] < 0 || tcgetattr(ends[1], &mode) != 0) {
      close(ends[0]);
      if (ends[1] >= 0) close(ends[1]);
      return false;
    }
    cfmakeraw(&mode);
    tcsetattr(ends[1], TCSANOW, &mode);
    return true;
  }

  // One read; false at the end of the output or at the deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (output_fd < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry = {output_fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(output_fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    output.append(chunk, static_cast<size_t>(n));
    return true;
  }
};
