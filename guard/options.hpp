// The daemon's settings: command line and configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_line.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::sshd_watch {

// Where log lines come from.
enum class log_source { standard_input, file, journal };

struct watch_options {
  std::uint32_t ban_minutes = 60;
  std::uint32_t window_minutes = 10;
  std::uint32_t limit = 5;
  std::uint32_t repeat_factor = 1;    // 1: every ban lasts ban_minutes
  std::uint32_t max_ban_minutes = 0;  // 0: no cap
  // Aggregation (the library's options of the same names): failures also
  // counted per prefix of these lengths; 32 and 128 count addresses only.
  std::uint32_t ipv4_prefix_length = 32;
  std::uint32_t ipv6_prefix_length = 128;
  std::uint32_t prefix_min_addresses = 2;  // distinct addresses that ban a prefix
  std::string store = "sentrel.db";
  vekdor::firewall_kind firewall = vekdor::firewall_kind::ufw;
  // The guard's own table, apart from the library's default ("sentrel") that
  // a host program on the same host would take.
  std::string nft_table = "sentrel_sshd";
  bool cut_connections = true;                  // after a ban, end the peer's open connections
  std::uint32_t command_deadline_seconds = 30;  // one firewall or conntrack command; 0: none
  std::vector<std::string> whitelist;           // canonical addresses and prefixes "ADDR/LEN"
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

  // Sharing bans with other hosts (built with the fleet library only).
  std::vector<std::string> fleet_urls;  // none: no fleet
  std::string fleet_bucket = "sentrel";
  std::string fleet_creds;          // a NATS credentials file, "" for none
  bool fleet_tls = false;           // require TLS even for nats:// URLs
  std::string fleet_ca;             // CA certificates the server's must chain to, "" for none
  std::string fleet_cert;           // client certificate chain, with fleet_key; "" for none
  std::string fleet_key;            // its private key
  std::string fleet_tls_host_name;  // the name the server's certificate carries, "" : the URL's
  std::string host_name;            // "" : the system's host name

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

// The text of --help.
std::string usage_text();

// Where the log comes from when `options` names a source only in the
// configuration file: standard input when it is a pipe, a socket or a
// regular file (`journalctl -f | sentrel_sshd_watch` reads the pipe, as it
// says), else the configuration's source. Under systemd standard input is
// /dev/null, and the configuration's source stands.
log_source effective_source(const watch_options& options, int input_fd);

}  // namespace vekdor::sshd_watch
