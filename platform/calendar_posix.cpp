// Calendar conversion with the reentrant POSIX calls.
#include "platform/platform.h"

tm* local_calendar(const time_t* time, tm* out) {
  return localtime_r(time, out);
}

tm* utc_calendar(const time_t* time, tm* out) {
  return gmtime_r(time, out);
}

size_t format_calendar(char* out, size_t size, const char* format, const tm* fields) {
  return strftime(out, size, format, fields);
}
