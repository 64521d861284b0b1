// The factory that picks the registry's firewall backend from its options.
// It sits above the backends: firewall/ knows nothing of vekdor::options.
#pragma once

#include <memory>

#include "firewall/backend.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::firewall {

// The backend `settings.firewall` names. Throws std::system_error when it
// cannot be set up (for nftables: an unsafe table name, no way to reach nft).
std::unique_ptr<backend> make_backend(const options& settings);

}  // namespace vekdor::firewall
