// The IP access control list: access_control_list is a comma-separated list of "+" (allow) and
// "-" (deny) IPv4 subnets, checked for its syntax at start-up and then for every accepted peer
// before the connection is queued. The last item that matches decides.
#include <cstdint>

#include "server/access/access.h"
#include "server/http/http.h"

// Reads a.b.c.d or a.b.c.d/prefix with scanf's %d rules (leading blanks and a sign accepted,
// a number ends at its first non-digit). Text after the subnet is not looked at. Returns the
// number of characters taken, or 0 on a syntax or range error.
int parse_subnet(const char* text, uint32_t* network, uint32_t* mask) {
  const char* cursor = text;
  int64_t parts[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *cursor++ != '.') return 0;
    if (!scan_decimal(&cursor, &parts[i]) || parts[i] < 0 || parts[i] > 255) return 0;
  }
  int64_t prefix = 32;
  const char* after_address = cursor;
  if (*cursor == '/' && (++cursor, !scan_decimal(&cursor, &prefix))) {
    cursor = after_address;  // a "/" without a number is not part of the subnet
    prefix = 32;
  }
  if (prefix < 0 || prefix > 32) return 0;

  *network = static_cast<uint32_t>(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
  *mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
  return static_cast<int>(cursor - text);
}

// An unset list lets everybody in; a set one, even an empty one, starts from "deny". The
// network number is compared unmasked, so an item such as +10.1.2.3/8 matches nobody.
AclVerdict acl_verdict(ServerContext* server, uint32_t address) {
  const char* list = option(server, Opt::access_control_list);
  char verdict = list == nullptr ? '+' : '-';

  ListItem item;
  while (next_list_item(&list, &item, false)) {
    char sign = item.item_length > 0 ? item.item[0] : '\0';
    uint32_t network = 0, mask = 0;
    // The scan stops at the "," that ends the item: neither "%d" nor the separators take one.
    if ((sign != '+' && sign != '-') || parse_subnet(item.item + 1, &network, &mask) == 0) {
      log_server_error(server, "subnet must be [+|-]x.x.x.x[/x]");
      return AclVerdict::malformed;
    }
    if ((address & mask) == network) verdict = sign;
  }
  return verdict == '+' ? AclVerdict::allowed : AclVerdict::refused;
}
