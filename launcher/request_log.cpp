// One console line per answered request, written by the server's request_done hook, so that
// the author of a tour sees at once which file a device asked for and did not get. The hook
// runs on many worker threads at once: each line is formatted whole into its own buffer and
// written with one call under a lock, so lines never mix.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "launcher/terminal_extras.h"

namespace {

enum LinesState : int { lines_off = 0, lines_plain, lines_coloured };

std::atomic<int> lines_state{lines_off};
std::mutex output_lock;

constexpr int kPathShown = 1024;
constexpr const char* kCutMark = "...";
// Client errors in yellow, server errors in red, then back to the terminal's own colour.
constexpr const char* kClientErrorColour = "\x1b[33m";
constexpr const char* kServerErrorColour = "\x1b[31m";
constexpr const char* kColourOff = "\x1b[0m";

int64_t steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The text escaped for a log line; a text too long for the buffer is cut and ends in "...".
void escape_for_line(char* out, size_t size, const char* text) {
  if (escape_text(nullptr, 0, text, EscapeMode::log) < size) {
    escape_text(out, size, text, EscapeMode::log);
    return;
  }
  size_t kept = escape_text(out, size - std::strlen(kCutMark), text, EscapeMode::log);
  std::snprintf(out + kept, size - kept, "%s", kCutMark);
}

}  // namespace

size_t format_request_line(char out[kRequestLineSize], const Connection* connection, int status,
                           int64_t now_ms, bool colour) {
  const RequestInfo& request = connection->request;
  char clock[16];
  time_t started = static_cast<time_t>(connection->started_at);
  tm local = {};
  if (local_calendar(&started, &local) == nullptr ||
      std::strftime(clock, sizeof clock, "%H:%M:%S", &local) == 0) {
    std::snprintf(clock, sizeof clock, "%s", "--:--:--");
  }
  char client[20];
  uint32_t ip = request.client_ip;
  std::snprintf(client, sizeof client, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                ip & 255);
  char method[32];
  escape_for_line(method, sizeof method, request.method != nullptr ? request.method : "-");
  char path[kPathShown];
  escape_for_line(path, sizeof path, request.uri != nullptr ? request.uri : "-");
  int64_t elapsed = now_ms - connection->started_at_ms;
  if (elapsed < 0) elapsed = 0;

  const char* colour_on = "";
  const char* colour_off = "";
  if (colour && status >= 400) {
    colour_on = status >= 500 ? kServerErrorColour : kClientErrorColour;
    colour_off = kColourOff;
  }
  int written = std::snprintf(
      out, kRequestLineSize, "%s%s  %-15s  %s %s  %d  %" PRId64 " bytes  %" PRId64 " ms%s\n",
      colour_on, clock, client, method, path, status, connection->bytes_sent, elapsed, colour_off);
  if (written < 0) {
    out[0] = '\0';
    return 0;
  }
  // The parts are bounded well below the line's size; should that change, the line still
  // ends with its line break.
  if (written >= kRequestLineSize) {
    out[kRequestLineSize - 2] = '\n';
    return kRequestLineSize - 1;
  }
  return static_cast<size_t>(written);
}

void start_request_lines(const char* report_end, bool colour) {
  // Under the lock, so that a line ready meanwhile waits until the report is out.
  std::lock_guard<std::mutex> hold(output_lock);
  lines_state.store(colour ? lines_coloured : lines_plain, std::memory_order_release);
  std::fputs(report_end, stdout);
  std::fflush(stdout);
}

void write_request_line(Connection* connection, int status) {
  int state = lines_state.load(std::memory_order_acquire);
  if (state == lines_off) return;
  char line[kRequestLineSize];
  size_t length =
      format_request_line(line, connection, status, steady_now_ms(), state == lines_coloured);
  std::lock_guard<std::mutex> hold(output_lock);
  std::fwrite(line, 1, length, stdout);
  std::fflush(stdout);
}
