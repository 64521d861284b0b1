#include "firewall/connection_cutter.hpp"

#include <algorithm>

#include "common/network.hpp"
#include "exec/runner.hpp"
#include "firewall/nft_runner.hpp"

namespace vekdor::firewall {

namespace {

// The command's words, for the report.
const char* const command_text = "sudo -n conntrack -R -";

// conntrack reads the whole tracking table once per deletion line (about
// 11 ms for an empty table of 262,144 buckets, more with entries in it), so
// a large batch is split into runs that each stay well inside a deadline.
constexpr std::size_t addresses_per_run = 256;

// The longest part of a command's output a report repeats.
constexpr std::size_t reported_output = 300;

// `output` on one line: line breaks become "; ", the end is trimmed.
std::string one_line(const std::string& output) {
  std::string line;
  for (const char c : output.substr(0, reported_output)) {
    if (c == '\n') {
      line += "; ";
    } else if (c != '\0' && c != '\r') {
      line += c;
    }
  }
  while (line.size() >= 2 && line.compare(line.size() - 2, 2, "; ") == 0) {
    line.resize(line.size() - 2);
  }
  return line;
}

}  // namespace

connection_cutter::connection_cutter(std::chrono::milliseconds deadline, cut_path path,
                                     detail::line_sink diagnostics)
    : deadline_(deadline),
      table_(path == cut_path::automatic && holds_net_admin() ? make_conntrack_table() : nullptr),
      diagnostics_(std::move(diagnostics)) {}

bool connection_cutter::cut(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    if (!parse_address(address)) {
      return false;  // never a line that conntrack could read as more than one address
    }
  }
  if (table_ != nullptr && !addresses.empty()) {
    std::string error;
    if (table_->delete_entries_of(addresses, error)) {
      return true;
    }
    report_once(error);
    return false;
  }
  bool all_cut = true;
  for (std::size_t first = 0; first < addresses.size() && all_cut; first += addresses_per_run) {
    const std::size_t last = std::min(addresses.size(), first + addresses_per_run);
    std::string deletions;
    for (std::size_t i = first; i < last; ++i) {
      deletions.append("-D -s ").append(addresses[i]);
      deletions.append("\n-D -d ").append(addresses[i]).append("\n");
    }
    all_cut = run_deletions(deletions);
  }
  return all_cut;
}

bool connection_cutter::run_deletions(const std::string& deletions) {
  // conntrack's own words go into the one report, not onto standard error
  // at every batch.
  const detail::run_result run = detail::run_program(
      {"sudo", "-n", "conntrack", "-R", "-"}, deletions, standard_error::in_output, deadline_);
  if (run.command.timed_out) {
    report_once(std::string("`") + command_text + "` stopped at its deadline");
    return false;
  }
  if (!run.ok) {
    report_once(run.reason);
    return false;
  }
  if (run.command.exit_status != 0) {
    report_once(std::string("`") + command_text + "` failed (exit status " +
                std::to_string(run.command.exit_status) + "): " + one_line(run.command.output));
    return false;
  }
  return true;
}

void connection_cutter::report_once(const std::string& why) {
  if (reported_.exchange(true)) {
    return;
  }
  detail::tell(diagnostics_, "sentrel: open connections are not cut: " + why);
}

}  // namespace vekdor::firewall
