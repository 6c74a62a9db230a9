// The string and list routines that request texts and option values go through. The first
// input byte selects one:
//   0  match_pattern: pattern, a line feed, then the text
//   1  next_list_item, with and without the key=value split
//   2  next_token with each delimiter/skip/escape combination the parsers use
//   3  scan_decimal and decimal_value, against strtoll
//   4  compare_ignore_case, against strcasecmp
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "platform/platform.h"

namespace {

// A NUL-terminated heap copy of exactly the text's bytes, so a read past it is reported.
std::unique_ptr<char[]> heap_text(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

void fuzz_match_pattern(const std::string& input) {
  size_t feed = input.find('\n');
  std::string pattern = input.substr(0, feed);
  std::string text = feed == std::string::npos ? "" : input.substr(feed + 1);
  text = text.substr(0, text.find('\0'));
  // Patterns come from the server's options and are short; any number of stars must answer
  // quickly, whatever the text.
  if (pattern.size() > 64 || text.size() > 1024) return;
  auto pattern_bytes = std::make_unique<char[]>(pattern.size() + 1);
  std::memcpy(pattern_bytes.get(), pattern.data(), pattern.size());
  auto text_bytes = heap_text(text);
  int matched =
      match_pattern(pattern_bytes.get(), static_cast<int>(pattern.size()), text_bytes.get());
  FUZZ_CHECK(matched >= -1 && matched <= static_cast<int>(text.size()));
  // The fixed rule that hides password files.
  static const char kPasswordFiles[] = "**.htpasswd$";
  int hidden = match_pattern(kPasswordFiles, sizeof kPasswordFiles - 1, text_bytes.get());
  bool ends_so = text.size() >= 9 && text.compare(text.size() - 9, 9, ".htpasswd") == 0;
  FUZZ_CHECK((hidden > 0) == ends_so);
}

void fuzz_list(const std::string& input) {
  std::string list = input.substr(0, input.find('\0'));
  auto text = heap_text(list);
  for (bool split : {false, true}) {
    const char* cursor = text.get();
    ListItem item;
    std::string joined;
    size_t count = 0;
    while (next_list_item(&cursor, &item, split)) {
      FUZZ_CHECK(++count <= list.size() + 1);
      FUZZ_CHECK(item.item >= text.get() && item.item_length >= 0);
      FUZZ_CHECK(item.item + item.item_length <= text.get() + list.size());
      if (count > 1) joined += ',';
      joined.append(item.item, static_cast<size_t>(item.item_length));
      if (item.value != nullptr) {
        FUZZ_CHECK(split && item.value == item.item + item.item_length + 1 &&
                   item.value[-1] == '=');
        FUZZ_CHECK(item.value_length >= 0 &&
                   item.value + item.value_length <= text.get() + list.size());
        joined += '=';
        joined.append(item.value, static_cast<size_t>(item.value_length));
      } else {
        FUZZ_CHECK(item.value_length == 0);
      }
    }
    // The items, joined by commas again, give the list (a trailing comma yields no item).
    FUZZ_CHECK(joined == list || joined + "," == list);
  }
}

void fuzz_tokens(uint8_t selector, const std::string& input) {
  struct Use {
    const char* delimiters;
    const char* skip;
    char escape;
  };
  static const Use kUses[] = {{" ", " ", 0}, {"\r\n", "\r\n", 0}, {":", " ", 0},
                              {"=", " ", 0}, {"\"", " ", '\\'},   {", ", " ", 0}};
  const Use& use = kUses[selector % (sizeof kUses / sizeof kUses[0])];
  std::string text = input.substr(0, input.find('\0'));
  auto bytes = heap_text(text);
  char* end = bytes.get() + text.size();
  char* cursor = bytes.get();
  size_t calls = 0;
  while (*cursor != '\0') {
    FUZZ_CHECK(++calls <= text.size() + 1);
    char* before = cursor;
    char* token = next_token(&cursor, use.delimiters, use.skip, use.escape);
    FUZZ_CHECK(token == before);
    FUZZ_CHECK(cursor > before && cursor <= end);
    FUZZ_CHECK(token + std::strlen(token) <= end);
  }
  // At the end of the text a call yields the empty token and stays there.
  char* token = next_token(&cursor, use.delimiters, use.skip, use.escape);
  FUZZ_CHECK(*token == '\0' && cursor == token);
}

void fuzz_decimal(const std::string& input) {
  std::string text = input.substr(0, input.find('\0'));
  const char* cursor = text.c_str();
  int64_t value = 12345;
  bool found = scan_decimal(&cursor, &value);
  errno = 0;
  char* reference_end = nullptr;
  long long reference = std::strtoll(text.c_str(), &reference_end, 10);
  FUZZ_CHECK(decimal_value(text.c_str()) == reference);
  if (found) {
    FUZZ_CHECK(value == reference && cursor == reference_end);
  } else {
    FUZZ_CHECK(value == 12345 && cursor == text.c_str() && reference_end == text.c_str());
  }
}

int sign(int value) {
  return (value > 0) - (value < 0);
}

void fuzz_compare(const std::string& input) {
  size_t feed = input.find('\n');
  std::string a = input.substr(0, feed);
  std::string b = feed == std::string::npos ? "" : input.substr(feed + 1);
  auto left = heap_text(a.substr(0, a.find('\0')));
  auto right = heap_text(b.substr(0, b.find('\0')));
  int forward = compare_ignore_case(left.get(), right.get());
  FUZZ_CHECK(sign(forward) == -sign(compare_ignore_case(right.get(), left.get())));
  FUZZ_CHECK(sign(forward) == sign(strcasecmp(left.get(), right.get())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      fuzz_match_pattern(input);
      break;
    case 1:
      fuzz_list(input);
      break;
    case 2:
      fuzz_tokens(static_cast<uint8_t>(data[0] / 5), input);
      break;
    case 3:
      fuzz_decimal(input);
      break;
    default:
      fuzz_compare(input);
      break;
  }
  return 0;
}
