// HTTP dates: the four accepted layouts, the calendar arithmetic around leap days and past
// 2038, unreadable values giving 0, and the RFC 1123 text written for a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Each row pairs a date text with the seconds since 1970 it should parse to, and 0 stands both for
// the epoch itself and for any text that cannot be read, so the result alone cannot tell the two
// apart.
TEST(ParseHttpDate, Table) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  // As a worked case, 32 Jan 2020 counts as 1 Jan 2020 (1577836800) plus 31 days of 86400 seconds,
  // giving 1580515200, and an hour of -01 takes 3600 off the same day to give 1577833200.
  const Case cases[] = {
      // The four layouts name the same moment.
      {"Wed, 06 Nov 2019 08:49:37 GMT", 1573030177},
      {"06/Nov/2019 08:49:37", 1573030177},
      {"06 Nov 2019 08:49:37", 1573030177},
      {"06-Nov-2019 08:49:37", 1573030177},
      {"  06   Nov 2019 08:49:37 +0000", 1573030177},
      // Either side of a leap day; century rules.
      {"Sat, 01 Feb 2020 10:00:00 GMT", 1580551200},
      {"Sun, 01 Mar 2020 00:00:00 GMT", 1583020800},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Wed, 01 Mar 2000 00:00:00 GMT", 951868800},
      {"Mon, 01 Mar 2100 00:00:00 GMT", 4107542400},
      {"Fri, 01 Jan 1971 00:00:00 GMT", 31536000},
      // No 32-bit wrap.
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
      // Fields enter the sum unchecked.
      {"32 Jan 2020 00:00:00", 1580515200},
      {"01 Jan 2020 -01:00:00", 1577833200},
      // Unreadable: 0.
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
      {"Sun Nov  6 08:49:37 1994", 0},
      {"06 nov 2019 08:49:37", 0},
      {"06 NOV 2019 08:49:37", 0},
      {"06 Nov 2019 08:49", 0},
      {"06 Nov 69 08:49:37", 0},
      {"", 0},
      {"garbage", 0},
  };
  // The streamed text names the failing row, since EXPECT keeps the loop going past a mismatch.
  for (const Case& c : cases) EXPECT_EQ(parse_http_date(c.text), c.expected) << c.text;
}

TEST(FormatHttpDate, WritesRfc1123InUtc) {
  struct Case {
    int64_t time;
    const char* expected;
  };
  // 2147483648 is 2^31, one past the largest 32-bit signed value, so a 32-bit time would wrap
  // there; 253402300799 is the last second of year 9999, the largest four-digit year.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1573030177, "Wed, 06 Nov 2019 08:49:37 GMT"},
      {951782399, "Mon, 28 Feb 2000 23:59:59 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Before 1970, and a time no calendar can hold: the text for time 0.
      {-1, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {INT64_MIN, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {INT64_MAX, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    char buffer[kDateBufferSize];
    format_http_date(buffer, c.time);
    EXPECT_STREQ(buffer, c.expected) << c.time;
  }
}

TEST(FormatHttpDate, RoundTripsThroughTheParser) {
  // The step of 86399*97+13 = 8380716 seconds is not a whole number of days, so the time of day
  // shifts on each turn and the roughly 500 times from 1971 to past 2100 cover many hours and leap
  // years; ASSERT stops at the first mismatch.
  for (int64_t time = 31536000; time < 4200000000; time += 86399 * 97 + 13) {
    char buffer[kDateBufferSize];
    format_http_date(buffer, time);
    ASSERT_EQ(parse_http_date(buffer), time) << buffer;
  }
}

TEST(FormatHttpDate, ThreadsDoNotShareCalendarStorage) {
  const int64_t times[4] = {1573030177, 951782399, 2147483648, 31536000};
  std::vector<std::string> expected;
  for (int64_t time : times) {
    char buffer[kDateBufferSize];
    format_http_date(buffer, time);
    expected.emplace_back(buffer);
  }
  // Each thread writes only its own counter, so counting needs no lock, and the expected strings
  // are built before any thread starts and only read afterwards.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        char buffer[kDateBufferSize];
        format_http_date(buffer, times[t]);
        if (expected[t] != buffer || parse_http_date(buffer) != times[t]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Months count from 0, and only the exact three-letter capitalised name matches; longer, shorter
// or differently cased text gives -1.
TEST(MonthIndex, ExactNamesOnly) {
  EXPECT_EQ(month_index("Jan"), 0);
  EXPECT_EQ(month_index("Dec"), 11);
  EXPECT_EQ(month_index("jan"), -1);
  EXPECT_EQ(month_index("Janu"), -1);
  EXPECT_EQ(month_index("Ja"), -1);
  EXPECT_EQ(month_index(""), -1);
}

}  // namespace
