/*
 * Moves the stored bans from the firewall named in a small record file to the one the settings
 * choose. move_bans_to compares that record with the text holder_name builds and, when they
 * differ, runs three steps whose order matters: deny in the new backend, lift from the old
 * firewall, rewrite the record. Trouble with the old firewall or the record goes to the
 * diagnostics sink and the work goes on, while an exception from the new backend's deny leaves
 * before anything is lifted.
 */
#include "firewall_switch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <sstream>
#include <system_error>

#include "common/diagnostics.hpp"
#include "common/durable_file.hpp"
#include "common/unique_fd.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/nft_runner.hpp"
#include "firewall/table_owner.hpp"
#include "firewall/ufw_backend.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::firewall {
namespace {

// The firewall a record names; `valid` false for a missing or unreadable
// record.
struct holder {
  bool valid = false;
  firewall_kind kind = firewall_kind::ufw;
  std::string table;
};

// Accepts exactly "ufw" or "nftables NAME" on the first line. A missing, unreadable or empty file
// gives an invalid holder silently; text of another form gives one too, but with a diagnostic.
holder read_record(const std::string& path, const detail::line_sink& diagnostics) {
  // Close-on-exec: another thread may start a command meanwhile.
  const detail::unique_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string line(128, '\0');
  const ssize_t got = file.valid() ? ::read(file.get(), line.data(), line.size()) : -1;
  if (got <= 0) {
    return {};
  }
  line.resize(static_cast<std::size_t>(got));
  line = line.substr(0, line.find('\n'));
  std::istringstream words(line);
  std::string kind;
  std::string table;
  std::string rest;
  // Words that are absent leave their strings empty, so "nftables bans" fills kind and table,
  // while "nftables bans x" also fills rest and is rejected below.
  words >> kind >> table >> rest;
  if (kind == "ufw" && table.empty()) {
    return {true, firewall_kind::ufw, ""};
  }
  // The name is checked because lift_from pastes it unquoted into an nft script.
  if (kind == "nftables" && rest.empty() && is_safe_table_name(table)) {
    return {true, firewall_kind::nftables, table};
  }
  detail::diagnostic_line(diagnostics)
      << "sentrel: " << path << " names no firewall (\"" << line.substr(0, 64)
      << "\"); taking the stored bans as held by this registry's firewall";
  return {};
}

void write_record(const std::string& path, const std::string& name,
                  const detail::line_sink& diagnostics) {
  if (durable_file::replace(path, name + "\n", durable_file::default_mode()) ==
      durable_file::replaced::not_at_all) {
    detail::diagnostic_line(diagnostics)
        << "sentrel: cannot write " << path
        << " (which firewall holds the stored bans): " << std::generic_category().message(errno);
  }
}

// Lifts `rules` from the firewall `old` names; says through the registry's
// diagnostics what it could not lift, and how to.
void lift_from(const holder& old, const options& settings, const std::vector<rule>& rules) {
  const std::chrono::milliseconds deadline =
      std::chrono::seconds(settings.command_deadline_seconds);
  // The claim is declared outside the try so that it lives until this branch returns: the table
  // stays claimed while the delete runs.
  if (old.kind == firewall_kind::nftables) {
    // A table that another registry drives now is its own: never dropped.
    table_owner claim;
    try {
      claim = table_owner(old.table);
    } catch (const std::system_error& error) {
      detail::diagnostic_line(settings.diagnostics)
          << "sentrel: the old nftables table inet " << old.table
          << " is left as it is: " << error.what();
      // A normal return, not an error: the caller goes on to record the new firewall, so later
      // starts do not come back to this table.
      return;
    }
    std::string error;
    const std::unique_ptr<nft_runner> runner = make_nft_runner(deadline);
    // Added first, so a table already gone deletes without an error.
    if (!runner->run("add table inet " + old.table + "\ndelete table inet " + old.table + "\n",
                     error)) {
      detail::diagnostic_line(settings.diagnostics)
          << "sentrel: cannot drop the old nftables table inet " << old.table << " through "
          << runner->name() << ": " << error << "; drop it with: nft delete table inet "
          << old.table;
    }
    return;
  }
  ufw_backend ufw(deadline);
  ufw.set_diagnostics(settings.diagnostics);
  // The answers are matched to the rules by position: gone[at] belongs to rules[at].
  const std::vector<bool> gone = ufw.allow(rules);
  for (std::size_t at = 0; at < rules.size(); ++at) {
    if (!gone[at]) {
      detail::diagnostic_line(settings.diagnostics)
          << "sentrel: ufw did not confirm lifting its old rule for " << rules[at].address
          << " (the bans moved to nftables); if it is still there: ufw delete deny from "
          << rules[at].address << " to any";
    }
  }
}

}  // namespace

// Serves as both the line written to the record and the value compared with it, so its form must
// stay readable by read_record.
std::string holder_name(const options& settings) {
  return settings.firewall == firewall_kind::nftables ? "nftables " + settings.nft_table : "ufw";
}

void move_bans_to(const options& settings, backend& current, const std::vector<rule>& rules,
                  const std::string& record_path) {
  const std::string now_name = holder_name(settings);
  const holder old = read_record(record_path, settings.diagnostics);
  // Without a usable record there is no old firewall to lift from, so the current one is simply
  // written down.
  if (!old.valid) {
    write_record(record_path, now_name, settings.diagnostics);
    return;
  }
  const std::string old_name =
      old.kind == firewall_kind::nftables ? "nftables " + old.table : "ufw";
  // The table name takes part in the comparison: going from "nftables a" to "nftables b" is a
  // move, although the kind is the same.
  if (old_name == now_name) {
    return;
  }
  // In force in the new firewall first, so that no moment leaves a stored
  // ban unenforced.
  const std::vector<bool> in_force = current.deny(rules);
  for (std::size_t at = 0; at < rules.size(); ++at) {
    if (!in_force[at]) {
      detail::diagnostic_line(settings.diagnostics)
          << "sentrel: the stored bans stay in " << old_name << " as well: " << now_name
          << " refused the ban of " << rules[at].address << "; the next start tries the move again";
      // Leaves before the lift and the record, so the old firewall still holds every ban; bans the
      // new one did accept are not taken back here.
      return;
    }
  }
  try {
    // An exception here must not stop the record from being written: the bans are already in force
    // in the new firewall.
    lift_from(old, settings, rules);
  } catch (const std::exception& error) {
    detail::diagnostic_line(settings.diagnostics)
        << "sentrel: cannot lift the stored bans from " << old_name << ": " << error.what();
  }
  write_record(record_path, now_name, settings.diagnostics);
  detail::diagnostic_line(settings.diagnostics)
      << "sentrel: moved " << rules.size() << " stored ban(s) from " << old_name << " to "
      << now_name;
}

}  // namespace vekdor::firewall
