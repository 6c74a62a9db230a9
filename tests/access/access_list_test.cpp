// The IP access control list without a network: the subnet syntax with scanf's number rules,
// and the verdicts of whole lists (last match wins, a set list starts from "deny").
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/access/access.h"
#include "server/http/http.h"

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(ParseSubnet, Table) {
  struct Case {
    const char* text;
    int taken;
    uint32_t network;
    uint32_t mask;
  };
  const Case cases[] = {
      {"192.168.1.0/24", 14, ip(192, 168, 1, 0), 0xffffff00},
      {"10.0.0.0/8", 10, ip(10, 0, 0, 0), 0xff000000},
      {"127.0.0.1", 9, ip(127, 0, 0, 1), 0xffffffff},
      {"0.0.0.0/0", 9, 0, 0},
      {"1.2.3.4/32", 10, ip(1, 2, 3, 4), 0xffffffff},
      {"1.2.3.4/1", 9, ip(1, 2, 3, 4), 0x80000000},
      {"10.0.0.0/8abc", 10, ip(10, 0, 0, 0), 0xff000000},  // trailing text ignored
      {"10.0.0.1/", 8, ip(10, 0, 0, 1), 0xffffffff},       // "/" without prefix: /32
      {"10.0.0.1,+2.2.2.2", 8, ip(10, 0, 0, 1), 0xffffffff},
      {" 10. 1.+2.3/ 16", 15, ip(10, 1, 2, 3), 0xffff0000},  // %d: blanks and signs
      {"10.1.2.3/8", 10, ip(10, 1, 2, 3), 0xff000000},       // the network is not masked
      {"10.0.0/8", 0, 0, 0},
      {"256.0.0.0/8", 0, 0, 0},
      {"10.0.0.-1", 0, 0, 0},
      {"10.0.0.0/33", 0, 0, 0},
      {"10.0.0.0/-1", 0, 0, 0},
      {"", 0, 0, 0},
      {"a.b.c.d", 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t network = 0xdeadbeef, mask = 0xdeadbeef;
    EXPECT_EQ(parse_subnet(c.text, &network, &mask), c.taken) << c.text;
    if (c.taken > 0) {
      EXPECT_EQ(network, c.network) << c.text;
      EXPECT_EQ(mask, c.mask) << c.text;
    }
  }
}

struct ListServer {
  ServerContext server;
  std::string list;
  explicit ListServer(const char* value) {
    if (value != nullptr) {
      list = value;
      server.option_values[static_cast<int>(Opt::access_control_list)] = list.data();
    }
  }
};

TEST(AclVerdict, Lists) {
  struct Case {
    const char* list;
    uint32_t address;
    int verdict;
  };
  const Case cases[] = {
      {nullptr, ip(10, 0, 0, 1), 1},  // not set: everybody
      {"", ip(127, 0, 0, 1), 0},      // set but empty: nobody
      {"-0.0.0.0/0,+192.168.1.0/24", ip(192, 168, 1, 7), 1},
      {"-0.0.0.0/0,+192.168.1.0/24", ip(10, 0, 0, 1), 0},
      {"+192.168.1.0/24", ip(192, 168, 1, 7), 1},
      {"+192.168.1.0/24", ip(10, 0, 0, 1), 0},
      {"+0.0.0.0/0,-10.0.0.0/8,+10.1.0.0/16", ip(10, 1, 2, 3), 1},
      {"+0.0.0.0/0,-10.0.0.0/8,+10.1.0.0/16", ip(10, 2, 0, 1), 0},
      {"+0.0.0.0/0,-10.0.0.0/8,+10.1.0.0/16", ip(8, 8, 8, 8), 1},
      {"+127.0.0.1", ip(127, 0, 0, 1), 1},
      {"+127.0.0.1", ip(127, 0, 0, 2), 0},
      {"-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 2), 0},
      {"-10.0.0.0/8", ip(8, 8, 8, 8), 0},   // only "-" items: nobody
      {"+10.1.2.3/8", ip(10, 1, 2, 3), 0},  // an unmasked network number matches nobody
      {"+10.0.0.0/8abc", ip(10, 9, 9, 9), 1},
      {"+10.0.0.1/", ip(10, 0, 0, 1), 1},
      {"+10.0.0.1/", ip(10, 0, 0, 2), 0},
  };
  for (const Case& c : cases) {
    ListServer list(c.list);
    EXPECT_EQ(acl_verdict(&list.server, c.address),
              c.verdict == 1 ? AclVerdict::allowed : AclVerdict::refused)
        << (c.list ? c.list : "(unset)") << " for " << c.address;
  }
}

TEST(AclVerdict, MalformedListsAreReported) {
  for (const char* malformed :
       {"10.0.0.0/8", "+10.0.0/8", "+256.0.0.0/8", "+10.0.0.0/33", "+10.0.0.0/8,,+1.2.3.4", "+",
        "*1.2.3.4", "+1.2.3.4,-", "+1.2.3.4, +5.6.7.8"}) {
    ListServer list(malformed);
    clear_last_error_message();
    EXPECT_EQ(acl_verdict(&list.server, ip(127, 0, 0, 1)), AclVerdict::malformed) << malformed;
    EXPECT_STREQ(last_error_message(), "subnet must be [+|-]x.x.x.x[/x]") << malformed;
  }
}

}  // namespace
