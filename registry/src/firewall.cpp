// The registry's two firewall commands, kept for callers of the single-rule
// form; the ufw backend runs the same commands.
#include "ufw_backend.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

bool sentrel::ufw_ban(const std::string& address) { return firewall::ufw_deny(address); }

bool sentrel::ufw_unban(const std::string& address) { return firewall::ufw_allow(address); }

}  // namespace vekdor
