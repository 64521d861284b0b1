// Built without libnftnl and libmnl: the elements go through nft batches.
#include "firewall/nft_netlink.hpp"

namespace vekdor::firewall {

std::unique_ptr<nft_netlink> make_netlink(const std::string& /*table*/) { return nullptr; }

}  // namespace vekdor::firewall
