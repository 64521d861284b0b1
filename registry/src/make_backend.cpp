#include "make_backend.hpp"

#include <chrono>
#include <system_error>

#include "firewall/nft_batch.hpp"
#include "firewall/nft_netlink.hpp"
#include "firewall/nft_runner.hpp"
#include "firewall/nftables_backend.hpp"
#include "firewall/ufw_backend.hpp"

namespace vekdor::firewall {

std::unique_ptr<backend> make_backend(const options& settings) {
  const std::chrono::milliseconds deadline =
      std::chrono::seconds(settings.command_deadline_seconds);
  switch (settings.firewall) {
    case firewall_kind::ufw:
      return std::make_unique<ufw_backend>(deadline, settings.db_path + ".ufw-pending");
    case firewall_kind::nftables:
      // The table name is checked by the backend before it reaches a socket.
      return std::make_unique<nftables_backend>(
          settings.nft_table, make_nft_runner(deadline), table_claim::exclusive,
          holds_net_admin() && is_safe_table_name(settings.nft_table)
              ? make_netlink(settings.nft_table)
              : nullptr,
          settings.db_path + ".nft-state");
  }
  throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                          "sentrel: unknown firewall kind");
}

}  // namespace vekdor::firewall

namespace vekdor {

// The table-name rule is the kernel-set backend's own (is_safe_table_name).
bool is_valid_table_name(const std::string& name) { return firewall::is_safe_table_name(name); }

}  // namespace vekdor
