// The IP access list: parse_subnet on one subnet text and acl_verdict on a whole list.
//
// Input: four bytes of IPv4 address (first byte highest), then the access_control_list text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "server/access/access.h"
#include "server/http/http.h"

namespace {

bool is_prefix_mask(uint32_t mask) {
  uint32_t inverted = ~mask;
  return (inverted & (inverted + 1)) == 0;
}

int prefix_length(uint32_t mask) {
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  return length;
}

// The verdict as the list reads: unset lets everybody in, a set list starts from "deny", every
// "+" or "-" item whose subnet holds the address decides anew, a malformed item spoils it.
int reference_verdict(const char* list, uint32_t address) {
  if (list == nullptr) return 1;
  char verdict = '-';
  std::string rest = list;
  size_t start = 0;
  while (start < rest.size()) {
    size_t comma = rest.find(',', start);
    size_t end = comma == std::string::npos ? rest.size() : comma;
    std::string item = rest.substr(start, end - start);
    uint32_t network = 0, mask = 0;
    if (item.empty() || (item[0] != '+' && item[0] != '-') ||
        parse_subnet(item.c_str() + 1, &network, &mask) == 0) {
      return -1;
    }
    if ((address & mask) == network) verdict = item[0];
    start = comma == std::string::npos ? rest.size() : comma + 1;
  }
  return verdict == '+' ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  uint32_t address =
      uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
  std::string list(reinterpret_cast<const char*>(data + 4), size - 4);
  list = list.substr(0, list.find('\0'));
  auto text = std::make_unique<char[]>(list.size() + 1);
  std::memcpy(text.get(), list.c_str(), list.size() + 1);

  // One subnet: what it took lies within the text; the mask is a run of leading ones; the
  // subnet written back plainly reads the same.
  for (size_t skip : {size_t{0}, size_t{1}}) {
    if (skip > list.size()) break;
    uint32_t network = 0, mask = 0;
    int taken = parse_subnet(text.get() + skip, &network, &mask);
    FUZZ_CHECK(taken >= 0 && static_cast<size_t>(taken) <= list.size() - skip);
    if (taken == 0) continue;
    FUZZ_CHECK(is_prefix_mask(mask));
    char plain[32];
    std::snprintf(plain, sizeof plain, "%u.%u.%u.%u/%d", network >> 24, network >> 16 & 255,
                  network >> 8 & 255, network & 255, prefix_length(mask));
    uint32_t network_again = 0, mask_again = 0;
    FUZZ_CHECK(parse_subnet(plain, &network_again, &mask_again) ==
               static_cast<int>(std::strlen(plain)));
    FUZZ_CHECK(network_again == network && mask_again == mask);
  }

  // The whole list.
  static ServerContext* server = options_only_context({});
  set_option(server, Opt::access_control_list, list.c_str());
  AclVerdict verdict = acl_verdict(server, address);
  int expected = reference_verdict(list.c_str(), address);  // 1 allowed, 0 refused, -1 malformed
  FUZZ_CHECK(verdict == (expected == 1   ? AclVerdict::allowed
                         : expected == 0 ? AclVerdict::refused
                                         : AclVerdict::malformed));
  set_option(server, Opt::access_control_list, nullptr);
  FUZZ_CHECK(acl_verdict(server, address) == AclVerdict::allowed);
  return 0;
}
