// Helpers shared by the fuzz targets: a server context built in memory (options only, no
// threads, no sockets) for the parsers that read options through a Connection, a check that
// aborts with a message, and small input splitters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "server/runtime/runtime.h"
#include "server/vexora_server.h"

// Aborts (which both libFuzzer and the replay runner report, with the input) when a property
// that must hold for every input does not.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// A context with the given option values and nothing running. It lives until the process
// ends, like a real server's.
inline ServerContext* options_only_context(
    std::initializer_list<std::pair<Opt, const char*>> values) {
  auto* server = new ServerContext();
  for (const auto& [which, value] : values) {
    server->option_values[static_cast<int>(which)] = strdup(value);
  }
  read_settings(server);
  return server;
}

// Replaces one option value of such a context.
inline void set_option(ServerContext* server, Opt which, const char* value) {
  char*& slot = server->option_values[static_cast<int>(which)];
  std::free(slot);
  slot = value != nullptr ? strdup(value) : nullptr;
  read_settings(server);
}

// Reads the input up to the next line feed (left out) and moves past it; the rest of the input
// when there is none.
inline std::string take_line(const uint8_t* data, size_t size, size_t* offset) {
  size_t start = *offset;
  size_t end = start;
  while (end < size && data[end] != '\n') ++end;
  *offset = end < size ? end + 1 : end;
  return std::string(reinterpret_cast<const char*>(data + start), end - start);
}

inline std::string take_rest(const uint8_t* data, size_t size, size_t offset) {
  return std::string(reinterpret_cast<const char*>(data + offset), size - offset);
}
