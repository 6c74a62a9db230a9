// Calendar conversion on Windows. The runtime's calls stop at the year 3000, so UTC fields are
// counted out here from the days since 1970 (proleptic Gregorian calendar); local fields come
// from localtime_s (its arguments the other way round, an error number for a result).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

tm* local_calendar(const time_t* time, tm* out) {
  return localtime_s(out, time) == 0 ? out : nullptr;
}

size_t format_calendar(char* out, size_t size, const char* format, const tm* fields) {
  // The same fields read as local time and as UTC lie the offset apart.
  tm as_local = *fields;
  tm as_utc = *fields;
  time_t local_seconds = mktime(&as_local);
  time_t utc_seconds = _mkgmtime(&as_utc);
  long east =
      local_seconds == -1 || utc_seconds == -1 ? 0 : static_cast<long>(utc_seconds - local_seconds);
  char offset[8];
  std::snprintf(offset, sizeof offset, "%c%02ld%02ld", east < 0 ? '-' : '+',
                (east < 0 ? -east : east) / 3600, (east < 0 ? -east : east) / 60 % 60);
  std::string numeric;
  for (const char* c = format; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 'z') {
      numeric += offset;
      ++c;
    } else if (c[0] == '%' && c[1] != '\0') {
      numeric += c[0];
      numeric += *++c;
    } else {
      numeric += *c;
    }
  }
  return strftime(out, size, numeric.c_str(), fields);
}

tm* utc_calendar(const time_t* time, tm* out) {
  int64_t seconds = static_cast<int64_t>(*time);
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t second_of_day = seconds - days * 86400;
  // Days since 0000-03-01, in 400-year eras of 146097 days.
  int64_t shifted = days + 719468;
  int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  int64_t day_of_era = shifted - era * 146097;
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_from_march = (5 * day_of_year + 2) / 153;
  int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  if (year - 1900 < INT32_MIN || year - 1900 > INT32_MAX) return nullptr;

  static constexpr int kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                               181, 212, 243, 273, 304, 334};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  *out = tm{};
  out->tm_sec = static_cast<int>(second_of_day % 60);
  out->tm_min = static_cast<int>(second_of_day / 60 % 60);
  out->tm_hour = static_cast<int>(second_of_day / 3600);
  out->tm_mday = static_cast<int>(day);
  out->tm_mon = static_cast<int>(month - 1);
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  out->tm_yday = kDaysBeforeMonth[month - 1] + static_cast<int>(day) - 1 + (leap && month > 2);
  return out;
}
