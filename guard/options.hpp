// The daemon's settings: command line and configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_line.hpp"
#include "vekdor/sentrel.hpp"
#ifdef SENTREL_HAVE_FLEET
#include "vekdor/fleet.hpp"
#endif

namespace vekdor::sshd_watch {

// Where log lines come from.
enum class log_source { standard_input, file, journal };

// The registry's settings as the guard starts it: the library's defaults
// but for the store's name and the guard's own table, apart from the
// library's default ("sentrel") that a host program on the same host would
// take.
inline vekdor::options guard_registry_defaults() {
  vekdor::options settings;
  settings.db_path = "sentrel.db";
  settings.nft_table = "sentrel_sshd";
  return settings;
}

struct watch_options {
  // What the registry is made with: --ban-minutes, --window-minutes
  // (fail_minutes), --limit (fail_limit), --store (db_path) and the other
  // counting and firewall options of the same names.
  vekdor::options registry = guard_registry_defaults();
  std::vector<std::string> whitelist;  // canonical addresses and prefixes "ADDR/LEN"
  detection detect;
  bool keep_failures_on_login = false;
  log_source source = log_source::standard_input;
  bool source_on_command_line = false;  // --log-file, --journal or --journal-directory given
  std::string log_file;                 // with log_source::file
  std::string cursor_file;              // with log_source::journal; "" keeps no cursor
  std::string journal_directory;        // "" : the system's journal
  bool follow = true;                   // false: read what is there, then exit
  std::string metrics_file;             // "" writes none
  std::string control_socket;           // "" opens none
  std::string config_file;              // the file read, "" when none
  bool lift_all = false;                // lift every stored ban, then exit

#ifdef SENTREL_HAVE_FLEET
  // Sharing bans with other hosts: the --fleet-* options and --host-name as
  // the fleet takes them (no servers: no fleet). At start the guard fills in
  // what it derives: the host name when none is given, the password read
  // from fleet_password_file (user: the host name unless --fleet-user), the
  // longest ban and the ledger beside the store.
  vekdor::fleet_options fleet;
  std::string fleet_password_file;  // a file holding this host's password, "" for none
#endif

  bool help = false;
  bool version = false;
};

// The options, or nothing and one line saying what was wrong.
struct parsed_options {
  std::optional<watch_options> options;
  std::string error;
};

// The configuration file read when --config names none.
constexpr const char* default_config_file = "/etc/sentrel/sshd.conf";

// Reads the configuration file (--config PATH, else default_config_file when
// it exists), then `argv`, whose options win over the file's. The file holds
// "key = value" lines with the long options' names as keys ("limit = 3",
// "count-publickey = yes"); blank lines and lines starting with '#' are
// skipped; whitelist entries from both places add up. A source on the
// command line replaces the file's ("--log-file -" names standard input).
// Minutes, factors and
// the limit must be whole numbers that fit in 32 bits (up to 4294967295; the
// library keeps ban lengths in 64-bit seconds and cuts a failure window to
// 2^32-1 seconds); each whitelist entry one address or prefix. Uses getopt's global state: not
// thread-safe.
parsed_options parse_options(int argc, char* argv[],
                             const std::string& fallback_config = default_config_file);

// The text of --help, made from the option table (each option's row in
// options.cpp carries its name, its value's name and its help).
std::string usage_text();

// Where the log comes from when `options` names a source only in the
// configuration file: standard input when it is a pipe, a socket or a
// regular file (`journalctl -f | sentrel_sshd_watch` reads the pipe, as it
// says), else the configuration's source. Under systemd standard input is
// /dev/null, and the configuration's source stands.
log_source effective_source(const watch_options& options, int input_fd);

}  // namespace vekdor::sshd_watch
