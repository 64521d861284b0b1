// sentrel_ban_forever STORE FIRST_INDEX: bans numbered addresses, from
// FIRST_INDEX on, one after another with a registry over STORE, until it is
// killed; each address of odd index is lifted again right after its ban. A
// ban appends to the store, a lift rewrites it: the crash test kills the
// program at random moments inside both.
#include <cstdlib>
#include <iostream>
#include <string>

#include "never_expires.hpp"
#include "numbered_address.hpp"
#include "vekdor/sentrel.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sentrel_ban_forever STORE FIRST_INDEX\n";
    return 2;
  }
  vekdor::sentrel registry(vekdor::testing::never_expires_minutes, 30, 3, argv[1]);
  for (std::size_t index = std::strtoull(argv[2], nullptr, 10);
       index < vekdor::testing::numbered_address_count; ++index) {
    const std::string address = vekdor::testing::numbered_address(index);
    registry.ban(address);
    if (index % 2 == 1) {
      registry.lift(address);
    }
  }
  std::cerr << "sentrel_ban_forever: ran out of addresses\n";
  return 1;
}
