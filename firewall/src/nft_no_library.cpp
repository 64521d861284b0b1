// Built without libnftables: batches go through the command runner only.
#include "firewall/nft_runner.hpp"

namespace vekdor::firewall {

std::unique_ptr<nft_runner> make_library_runner() { return nullptr; }

}  // namespace vekdor::firewall
