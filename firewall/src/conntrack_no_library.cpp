// Built without libnetfilter-conntrack: connections are cut through the
// conntrack program only.
#include "firewall/conntrack_table.hpp"

namespace vekdor::firewall {

std::unique_ptr<conntrack_table> make_conntrack_table() { return nullptr; }

}  // namespace vekdor::firewall
