// The daemon's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vekdor::sshd_watch {

struct watch_options {
  std::uint32_t ban_minutes = 60;
  std::uint32_t window_minutes = 10;
  std::uint32_t limit = 5;
  std::string store = "sentrel.db";
  std::vector<std::string> whitelist;  // as host_address gives them
  bool help = false;
};

// The options, or nothing and one line saying what was wrong.
struct parsed_options {
  std::optional<watch_options> options;
  std::string error;
};

// Reads `argv` with getopt_long, which may reorder it. Minutes must be whole
// numbers whose seconds fit in 32 bits; the limit any 32-bit count; each
// whitelist entry one address. Uses getopt's global state: not thread-safe.
parsed_options parse_options(int argc, char* argv[]);

// The text of --help, which also follows every error message.
std::string usage_text();

}  // namespace vekdor::sshd_watch
