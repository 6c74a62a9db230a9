// Calendar conversion with the reentrant POSIX calls.
#include "platform/platform.h"

tm* local_calendar(const time_t* time, tm* out) {
  return localtime_r(time, out);
}

tm* utc_calendar(const time_t* time, tm* out) {
  return gmtime_r(time, out);
}
