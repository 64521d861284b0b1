// Cutting a banned peer's open connections: deleting its connection-tracking
// entries once its rule is in force.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/diagnostics.hpp"
#include "firewall/conntrack_table.hpp"
#include "vekdor/exec.hpp"

namespace vekdor::firewall {

// With cut_path::automatic, in a process that holds CAP_NET_ADMIN, the
// deletions run in-process (conntrack_table.hpp): one walk of the table per
// batch. The registry asks for that only with the kernel-set firewall. Otherwise they run
// as one `sudo -n conntrack -R -` per batch (per 256
// addresses of a larger one), no shell, with two lines per address on its
// standard input: "-D -s ADDRESS" (connections
// the peer opened) and "-D -d ADDRESS" (connections to it). With ufw this
// matters: ufw accepts a tracked connection's packets before its own rules,
// so without the cut an open connection outlives the ban. Once the entries
// are gone, the peer's next packet is new to the kernel and meets the deny
// rule. (A packet the host itself sends on that connection afterwards makes
// a new entry, after which the peer's answers pass again as its replies.)
//
// Needs conntrack-tools 1.4.6 or later (for -R) and a sudoers rule for it
// where the process is not root. Thread-safe; takes no lock of the registry.
// Neither copied nor moved.
// How a cutter reaches the table.
enum class cut_path {
  automatic,  // in-process where this process holds CAP_NET_ADMIN and the
              // library is built with libnetfilter-conntrack; else the command
  command,    // always `sudo -n conntrack -R -`
};

class connection_cutter {
 public:
  // `deadline` bounds each batch's command, as for every firewall command.
  // With the in-process table (see cut_path) a batch is one walk of the
  // table and one deletion message per matching entry, whatever its size.
  // `diagnostics` receives the one line below (detail::tell: standard error
  // while empty).
  explicit connection_cutter(std::chrono::milliseconds deadline = default_command_deadline,
                             cut_path path = cut_path::automatic,
                             detail::line_sink diagnostics = {});
  connection_cutter(const connection_cutter&) = delete;
  connection_cutter& operator=(const connection_cutter&) = delete;

  // Deletes every tracking entry from and to each of `addresses` (canonical
  // address texts, as canonical_ip gives them). Returns true when conntrack
  // did so (an address without entries counts as done) and for an empty
  // batch, which runs nothing; false when an address is not a valid address
  // text (nothing runs) or conntrack could not run or refused (not installed,
  // no sudoers rule, no right to change the table, past the deadline; a
  // failed run ends the batch). Each address costs conntrack two reads of
  // the whole tracking table, some 20 ms or more. The bans stand either way. The first failure, and
  // only the first, is said as one diagnostic line: "sentrel: open connections are not
  // cut: " and why.
  bool cut(const std::vector<std::string>& addresses);

 private:
  // One conntrack run over `deletions`; false (reported once) when it failed.
  bool run_deletions(const std::string& deletions);
  void report_once(const std::string& why);

  std::chrono::milliseconds deadline_;
  std::unique_ptr<conntrack_table> table_;  // null: the command
  const detail::line_sink diagnostics_;
  std::atomic<bool> reported_{false};
};

}  // namespace vekdor::firewall
