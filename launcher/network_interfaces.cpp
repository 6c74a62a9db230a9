// This computer's IPv4 addresses, for the "Server address for the local network" line and the
// "-interface=" choice: every interface that is up, without 127.0.0.1 and duplicates, at most
// 16, sorted so that ordinary network addresses come first.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher.h"
#include "platform/platform.h"
#include "platform/socket.h"

char* interface_list[kMaxInterfaces + 1] = {};
int interface_count = 0;

namespace {

// The system's addresses looked at, loopback and duplicates included.
constexpr int kAddressesAsked = 64;

// Loopback, link-local and 0.x addresses are ranked behind every ordinary first number.
int first_number_rank(int first, int second) {
  if (first == 0) return 1000;
  if (first == 169 && second == 254) return 900;
  if (first == 127) return 800;
  return first;
}

int qsort_compare(const void* a, const void* b) {
  return compare_interface_addresses(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

bool already_listed(const char* address, int count) {
  for (int i = 0; i < count; i++) {
    if (std::strcmp(interface_list[i], address) == 0) return true;
  }
  return false;
}

}  // namespace

int compare_interface_addresses(const char* a, const char* b) {
  int left[4] = {};
  int right[4] = {};
  int left_count = std::sscanf(a, "%d.%d.%d.%d", &left[0], &left[1], &left[2], &left[3]);
  if (left_count != 4) return 0;
  int right_count = std::sscanf(b, "%d.%d.%d.%d", &right[0], &right[1], &right[2], &right[3]);
  if (right_count != left_count) return 0;
  left[0] = first_number_rank(left[0], left[1]);
  right[0] = first_number_rank(right[0], right[1]);
  for (int i = 0; i < 4; i++) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

void enumerate_interfaces() {
  if (interface_count != 0) return;
  char found[kAddressesAsked][kAddressTextSize];
  int found_count = local_ipv4_addresses(found, kAddressesAsked);
  int count = 0;
  for (int i = 0; i < found_count && count < kMaxInterfaces; i++) {
    const char* text = found[i];
    if (std::strcmp(text, "127.0.0.1") == 0 || already_listed(text, count)) continue;
    char* copy = duplicate_string(text);
    if (copy == nullptr) continue;
    interface_list[count++] = copy;
  }
  interface_list[count] = nullptr;
  interface_count = count;
  if (count > 0)
    std::qsort(interface_list, static_cast<size_t>(count), sizeof(char*), qsort_compare);
}
