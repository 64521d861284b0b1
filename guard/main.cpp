// sentrel_sshd_watch: counts sshd's failed logins, read from standard input,
// and bans the addresses that fail too often. See usage_text for its options
// and its output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "log_line.hpp"
#include "options.hpp"
#include "vekdor/sentrel.hpp"

namespace {

using vekdor::sshd_watch::attempt;
using vekdor::sshd_watch::auth_event;

constexpr const char* program = "sentrel_sshd_watch";

// Why the store at `path` cannot be read, or "" when it can or does not exist
// yet. The registry would take an unreadable store for an empty one and
// overwrite it at the first ban; the daemon refuses to start instead.
std::string unreadable_store(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT ? "" : std::generic_category().message(errno);
  }
  struct stat info {};
  const bool is_directory = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  ::close(fd);
  return is_directory ? std::generic_category().message(EISDIR) : "";
}

// The registry's load error in words.
std::string load_error(const std::exception& error) {
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
      dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
    return std::string("malformed ban line (") + error.what() + ")";
  }
  return error.what();
}

void say(const char* action, const std::string& address) {
  std::cout << action << ' ' << address << std::endl;
}

// Counts or forgets `event`'s failures, saying what it did.
void act_on(vekdor::sentrel& registry, const auth_event& event) {
  if (event.kind == attempt::success) {
    if (registry.unfail(event.address)) {
      say("unfail", event.address);
    }
    return;
  }
  for (std::uint32_t i = 0; i < event.times; ++i) {
    const bool was_banned = registry.is_banned(event.address);
    if (!registry.fail(event.address)) {
      say("whitelisted", event.address);
      return;
    }
    say("fail", event.address);
    if (!was_banned && registry.is_banned(event.address)) {
      say("ban", event.address);
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const vekdor::sshd_watch::parsed_options parsed = vekdor::sshd_watch::parse_options(argc, argv);
  if (!parsed.options) {
    std::cerr << program << ": " << parsed.error << "\n\n" << vekdor::sshd_watch::usage_text();
    return 2;
  }
  const vekdor::sshd_watch::watch_options& options = *parsed.options;
  if (options.help) {
    std::cout << vekdor::sshd_watch::usage_text();
    return 0;
  }

  std::optional<vekdor::sentrel> registry;
  std::string problem = unreadable_store(options.store);
  if (problem.empty()) {
    try {
      registry.emplace(options.ban_minutes, options.window_minutes, options.limit, options.store);
    } catch (const std::exception& error) {
      problem = load_error(error);
    }
  }
  if (!registry) {
    std::cerr << program << ": cannot load store " << options.store << ": " << problem << '\n';
    return 1;
  }
  registry->add_white_list(options.whitelist);

  for (std::string line; std::getline(std::cin, line);) {
    if (const std::optional<auth_event> event = vekdor::sshd_watch::parse_log_line(line)) {
      act_on(*registry, *event);
    }
  }
  return 0;
}
