// The order of network addresses and the list built from this computer's interfaces.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher.h"

namespace {

TEST(NetworkInterfaces, AddressesCompareByRankThenNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", "192.168.1.20", -1},
      {"192.168.1.20", "10.0.0.5", 1},
      {"10.0.0.5", "10.0.0.5", 0},
      {"10.0.0.5", "10.0.0.40", -1},      // numbers, not text
      {"172.16.0.1", "172.9.0.1", 1},     // second number decides
      {"192.168.1.20", "127.0.0.2", -1},  // loopback range after ordinary addresses
      {"127.0.0.2", "169.254.3.4", -1},   // link-local after loopback
      {"169.254.3.4", "0.1.2.3", -1},     // 0.x last
      {"169.1.2.3", "172.16.0.1", -1},    // 169 without 254 is ordinary
      {"223.1.1.1", "127.0.0.2", -1},
      {"not an address", "10.0.0.1", 0},  // malformed text is equal to everything
      {"10.0.0.1", "10.0.0", 0},
      {"10.0.0", "10.0.0.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_interface_addresses(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(NetworkInterfaces, ListIsFilteredSortedAndBuiltOnce) {
  enumerate_interfaces();
  ASSERT_GE(interface_count, 0);
  ASSERT_LE(interface_count, kMaxInterfaces);
  EXPECT_EQ(interface_list[interface_count], nullptr);
  for (int i = 0; i < interface_count; i++) {
    ASSERT_NE(interface_list[i], nullptr);
    EXPECT_STRNE(interface_list[i], "127.0.0.1");
    for (int j = i + 1; j < interface_count; j++) {
      EXPECT_STRNE(interface_list[i], interface_list[j]);
    }
    if (i > 0) {
      EXPECT_LE(compare_interface_addresses(interface_list[i - 1], interface_list[i]), 0);
    }
  }
  std::vector<char*> first(interface_list, interface_list + interface_count);
  enumerate_interfaces();
  EXPECT_EQ(std::vector<char*>(interface_list, interface_list + interface_count), first);
}

}  // namespace
