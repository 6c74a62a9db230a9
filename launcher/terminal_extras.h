// What the launcher shows beyond its console report when a person watches the console: a QR
// code of the opened address (qr_code.cpp) and one line per answered request (request_log.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "server/vexora_server.h"

// "-qr=" and "-log=": shown on a terminal only (no value given), also into a pipe or a file
// ("yes"), or never ("no"). Zero is the default, so a zeroed settings record shows on terminals.
enum class TerminalExtra { on_terminal = 0, always, never };

// Whether an extra with this choice is shown on standard output; "-q" turns every extra off.
inline bool terminal_extra_shown(TerminalExtra choice, bool quiet) {
  if (quiet || choice == TerminalExtra::never) return false;
  return choice == TerminalExtra::always || is_terminal(stdout);
}

// ---- the QR code (qr_code.cpp) ----

// Prints `text` as a QR code drawn with half blocks, two module rows to a line, with a quiet
// zone of four modules and each line indented by two blanks. With colour the code is drawn
// black on white whatever the terminal's own colours; without it dark modules are blocks and
// light ones blanks. Prints nothing and returns false when the text cannot be encoded.
bool print_qr_code(FILE* out, const char* text, bool colour);

// ---- the request lines (request_log.cpp) ----

constexpr int kRequestLineSize = 2048;

// One console line for a finished request, with its line break: local time of the request,
// client address, method, path (control bytes as \xHH, a long path cut with "..."), status,
// body bytes sent and milliseconds since the request head arrived. With colour an error
// status (400 and above) is set off in colour. Returns the length written.
size_t format_request_line(char out[kRequestLineSize], const Connection* connection, int status,
                           int64_t now_ms, bool colour);
// Writes `report_end`, the last text of the console report, and lets the request_done hook
// write its lines from then on, in colour or not: a client that has read the report finds the
// line of its request after it. Before this the hook writes nothing.
void start_request_lines(const char* report_end, bool colour);
// The server's request_done hook: writes one line to standard output, whole.
void write_request_line(Connection* connection, int status);
