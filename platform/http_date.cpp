// HTTP dates: the RFC 1123 text written into Date and Last-Modified headers and PROPFIND
// answers, and the parser for If-Modified-Since values. Times are signed 64-bit seconds since
// 1970-01-01 00:00:00 UTC; every conversion uses the caller's own storage (and a memo of the
// thread's own), so worker threads call these at the same time.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace {

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const int16_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// The layouts an If-Modified-Since value may take, tried in this order.
const char* const date_layouts[] = {
    "%d/%3s/%d %d:%d:%d",        // 06/Nov/2019 08:49:37
    "%d %3s %d %d:%d:%d",        // 06 Nov 2019 08:49:37
    "%*3s, %d %3s %d %d:%d:%d",  // Wed, 06 Nov 2019 08:49:37 GMT
    "%d-%3s-%d %d:%d:%d",        // 06-Nov-2019 08:49:37
};

}  // namespace

int month_index(const char* text) {
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(text, month_names[i]) == 0) return i;
  }
  return -1;
}

// The English names are spelled out here rather than taken from strftime, so that a process
// locale can never change what goes on the wire. A time before 1970 (or one the calendar
// conversion cannot represent) is written as the text for time 0.
static void make_http_date(char buffer[kDateBufferSize], int64_t time) {
  tm fields = {};
  time_t seconds = time < 0 ? 0 : static_cast<time_t>(time);
  if (utc_calendar(&seconds, &fields) == nullptr) {
    seconds = 0;
    utc_calendar(&seconds, &fields);
  }
  std::snprintf(buffer, kDateBufferSize, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                day_names[fields.tm_wday % 7], fields.tm_mday, month_names[fields.tm_mon % 12],
                static_cast<long long>(fields.tm_year) + 1900, fields.tm_hour, fields.tm_min,
                fields.tm_sec);
}

// The last two texts this thread made: an answer asks for the time now and a file's time, and
// both repeat from answer to answer.
struct DateMemo {
  bool made = false;
  int64_t time = 0;
  char text[kDateBufferSize] = "";
};
static thread_local DateMemo date_memo[2];
static thread_local int date_memo_next = 0;

void format_http_date(char buffer[kDateBufferSize], int64_t time) {
  for (const DateMemo& memo : date_memo) {
    if (memo.made && memo.time == time) {
      std::memcpy(buffer, memo.text, kDateBufferSize);
      return;
    }
  }
  DateMemo& memo = date_memo[date_memo_next];
  date_memo_next = 1 - date_memo_next;
  make_http_date(memo.text, time);
  memo.made = true;
  memo.time = time;
  std::memcpy(buffer, memo.text, kDateBufferSize);
}

int64_t parse_http_date(const char* text) {
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = "";
  bool read = false;
  for (const char* layout : date_layouts) {
    if (std::sscanf(text, layout, &day, month, &year, &hour, &minute, &second) == 6) {
      read = true;
      break;
    }
  }
  if (!read || year <= 1970) return 0;
  int month_number = month_index(month);
  if (month_number < 0) return 0;

  // Leap days up to the given date, counted from 1970; January and February belong to the
  // previous year's leap count. Day, hour, minute and second enter the sum unchecked.
  int64_t leap_year = month_number < 2 ? int64_t{year} - 1 : int64_t{year};
  int64_t leap_days = leap_year / 4 - leap_year / 100 + leap_year / 400 - 477;
  int64_t days =
      (int64_t{year} - 1970) * 365 + leap_days + days_before_month[month_number] + day - 1;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}
