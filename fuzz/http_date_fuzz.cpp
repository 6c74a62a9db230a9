// HTTP dates: parse_http_date on If-Modified-Since values, format_http_date on whatever time
// comes out, month_index, and the round trip of every time from 1971 to 9999 through each
// layout the parser reads.
//
// Input: the date text. Its first eight bytes also give the time for the round trip.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  auto bytes = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(bytes.get(), text.c_str(), text.size() + 1);

  int64_t parsed = parse_http_date(bytes.get());
  char written[kDateBufferSize];
  format_http_date(written, parsed);
  FUZZ_CHECK(std::strlen(written) < sizeof written);
  month_index(bytes.get());
  if (text.size() <= 3) {
    int month = month_index(bytes.get());
    FUZZ_CHECK(month >= -1 && month < 12);
  }

  if (size < 8) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, sizeof raw);
  const int64_t kFirst = 31536000;     // 1971-01-01 00:00:00
  const int64_t kLast = 253402300799;  // 9999-12-31 23:59:59
  int64_t time = kFirst + static_cast<int64_t>(raw % static_cast<uint64_t>(kLast - kFirst + 1));
  format_http_date(written, time);
  FUZZ_CHECK(parse_http_date(written) == time);

  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t seconds = static_cast<time_t>(time);
  tm fields = {};
  FUZZ_CHECK(gmtime_r(&seconds, &fields) != nullptr);
  FUZZ_CHECK(month_index(kMonths[fields.tm_mon]) == fields.tm_mon);
  for (const char* layout :
       {"%02d/%s/%d %02d:%02d:%02d", "%02d %s %d %02d:%02d:%02d", "%02d-%s-%d %02d:%02d:%02d"}) {
    char other[kDateBufferSize];
    std::snprintf(other, sizeof other, layout, fields.tm_mday, kMonths[fields.tm_mon],
                  fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
    FUZZ_CHECK(parse_http_date(other) == time);
  }
  return 0;
}
