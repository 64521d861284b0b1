#include "options.hpp"

#include <getopt.h>

#include <limits>

#include "address.hpp"
#include "whole_number.hpp"

namespace vekdor::sshd_watch {

namespace {

// Every number the registry takes is a 32-bit count.
constexpr std::uint32_t most_minutes = std::numeric_limits<std::uint32_t>::max();

enum option_id : int {
  ban_minutes_id = 1000,
  window_minutes_id,
  limit_id,
  store_id,
  whitelist_id,
};

// Reads `text` as the value of `--name`; on failure says why in `error`.
bool read_count(const char* name, const char* text, std::uint32_t most, std::uint32_t& value,
                std::string& error) {
  if (const std::optional<std::uint32_t> number = whole_number(text, most)) {
    value = *number;
    return true;
  }
  error = std::string("--") + name + " needs a whole number from 0 to " + std::to_string(most) +
          ", not '" + text + "'";
  return false;
}

}  // namespace

parsed_options parse_options(int argc, char* argv[]) {
  static const option long_options[] = {
      {"ban-minutes", required_argument, nullptr, ban_minutes_id},
      {"window-minutes", required_argument, nullptr, window_minutes_id},
      {"limit", required_argument, nullptr, limit_id},
      {"store", required_argument, nullptr, store_id},
      {"whitelist", required_argument, nullptr, whitelist_id},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  watch_options options;
  std::string error;
  bool ok = true;

  optind = 0;  // start afresh, as glibc allows, whatever an earlier call left
  opterr = 0;  // the messages below replace getopt's own
  int id = 0;
  // "+": stop at the first operand; ":": report a missing value as ':'.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): getopt by design; documented as not thread-safe
  while (ok && (id = getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1) {
    switch (id) {
      case ban_minutes_id:
        ok = read_count("ban-minutes", optarg, most_minutes, options.ban_minutes, error);
        break;
      case window_minutes_id:
        ok = read_count("window-minutes", optarg, most_minutes, options.window_minutes, error);
        break;
      case limit_id:
        ok = read_count("limit", optarg, std::numeric_limits<std::uint32_t>::max(), options.limit,
                        error);
        break;
      case store_id:
        options.store = optarg;
        if (options.store.empty()) {
          ok = false;
          error = "--store needs a file path";
        }
        break;
      case whitelist_id:
        if (std::optional<std::string> address = host_address(optarg)) {
          options.whitelist.push_back(*address);
        } else {
          ok = false;
          error = std::string("--whitelist needs an IPv4 or IPv6 address, not '") + optarg + "'";
        }
        break;
      case 'h':
        options.help = true;
        break;
      case ':':
        ok = false;
        error = std::string(argv[optind - 1]) + " needs a value";
        break;
      default:
        ok = false;
        error = optopt != 0 ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                            : std::string("unknown option '") + argv[optind - 1] + "'";
        break;
    }
  }
  if (ok && optind < argc) {
    ok = false;
    error = std::string("unexpected argument '") + argv[optind] + "'";
  }
  if (!ok) {
    return {std::nullopt, error};
  }
  return {options, ""};
}

std::string usage_text() {
  return "Usage: sentrel_sshd_watch [OPTION]...\n"
         "Reads sshd's authentication log on standard input and bans, through ufw,\n"
         "the addresses that fail to log in too often. Runs until standard input ends.\n"
         "  journalctl -f -u ssh -o cat | sentrel_sshd_watch\n"
         "  tail -F /var/log/auth.log | sentrel_sshd_watch\n"
         "\n"
         "  --ban-minutes N     how long a ban lasts (default 60)\n"
         "  --window-minutes N  how long failures of one address count together\n"
         "                      (default 10)\n"
         "  --limit N           failures within one window that ban (default 5;\n"
         "                      below 2 it acts as 2)\n"
         "  --store PATH        file that keeps the bans across restarts\n"
         "                      (default sentrel.db)\n"
         "  --whitelist ADDR    never count or ban ADDR; may be given again\n"
         "  --help              show this text\n"
         "Minutes and the limit go up to 4294967295.\n"
         "\n"
         "One line on standard output per action:\n"
         "  fail ADDR         a failed login of ADDR was counted\n"
         "  ban ADDR          that failure banned ADDR\n"
         "  whitelisted ADDR  a failed login of a whitelisted ADDR, not counted\n"
         "  unfail ADDR       a login of ADDR succeeded and its failures were forgotten\n"
         "\n"
         "Exit status: 0 at the end of input, 1 when the store cannot be loaded,\n"
         "2 for a wrong command line.\n";
}

}  // namespace vekdor::sshd_watch
