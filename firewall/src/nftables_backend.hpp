// Bans as elements of two kernel sets (IPv4, IPv6) in an nftables table of
// the backend's own, whose input chain drops their sources ahead of the
// host's filter chains. Every call is one transaction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.hpp"
#include "nft_runner.hpp"
#include "table_owner.hpp"

namespace vekdor::firewall {

// Whether a backend claims its table (table_owner) for its lifetime.
enum class table_claim {
  exclusive,  // a registry's backend: a second one on the table refuses to start
  none,       // tests that drive the batches alone, over a scripted runner
};

class nftables_backend final : public backend {
 public:
  // Claims the table (unless `claim` is none), then creates the table
  // `table` (family inet), its sets and chain where they are missing; a
  // complete table is left as it was. Destruction leaves the table and its
  // elements in place and frees the claim. Throws std::system_error:
  // invalid_argument when `table` is not a safe table name
  // (is_safe_table_name) or `runner` is null (make_library_runner's answer
  // in a build without libnftables), address_in_use naming the table when another
  // backend in this network namespace holds it (nothing is run then), and
  // operation_not_permitted with nft's reason when the table cannot be set up.
  nftables_backend(std::string table, std::unique_ptr<nft_runner> runner,
                   table_claim claim = table_claim::exclusive);

  // Adds each rule's address to its set (an IPv4-mapped address to the IPv4
  // set) in one transaction, with a kernel timeout never shorter than the
  // ban's remaining time. When the transaction fails (the table was removed
  // meanwhile, say) it is tried once more behind the table's setup. All
  // results are false when it still fails, and false for an invalid address.
  std::vector<bool> deny(const std::vector<rule>& rules) override;

  // Removes each rule's address from its set in one transaction; an address
  // that is not there counts as removed.
  std::vector<bool> allow(const std::vector<rule>& rules) override;

  // One transaction: the table's setup, both sets emptied and filled with
  // exactly `rules`, fresh timeouts. Throws as the constructor does when it
  // fails, since the kernel then holds no known state of the bans.
  void reconcile(const std::vector<rule>& rules) override;

 private:
  // Runs `batch`; when it fails, runs the setup and `batch` together once.
  bool run_with_setup_retry(const std::string& batch);
  [[noreturn]] void fail_setup(const std::string& what, const std::string& error) const;

  std::string table_;
  table_owner owner_;
  std::unique_ptr<nft_runner> runner_;
};

}  // namespace vekdor::firewall
