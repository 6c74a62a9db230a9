// Whether an output stream reaches a person at a terminal: the launcher's extras (the QR code,
// the request lines, their colours) appear only there unless asked for elsewhere.
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

bool is_terminal(FILE* stream) {
  return stream != nullptr && isatty(fileno(stream)) == 1;
}
