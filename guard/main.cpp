// sentrel_sshd_watch: counts sshd's failed logins and bans the addresses
// that fail too often. See usage_text for its options and its output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "line_splitter.hpp"
#include "options.hpp"
#include "store_check.hpp"
#include "vekdor/sentrel.hpp"
#include "watcher.hpp"

namespace {

constexpr const char* program = "sentrel_sshd_watch";

// The registry's load error in words.
std::string load_error(const std::exception& error) {
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
      dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
    return std::string("malformed ban line (") + error.what() + ")";
  }
  return error.what();
}

vekdor::options registry_settings(const vekdor::sshd_watch::watch_options& options) {
  vekdor::options settings;
  settings.ban_minutes = options.ban_minutes;
  settings.fail_minutes = options.window_minutes;
  settings.fail_limit = options.limit;
  settings.db_path = options.store;
  settings.repeat_factor = options.repeat_factor;
  settings.max_ban_minutes = options.max_ban_minutes;
  return settings;
}

// Reads standard input to its end, line by line.
void read_standard_input(vekdor::sshd_watch::watcher& guard) {
  vekdor::sshd_watch::line_splitter lines(
      vekdor::sshd_watch::longest_line, [&guard](std::string_view line) { guard.line(line); },
      [&guard] { guard.overlong_line(); });
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  lines.finish();
}

}  // namespace

int main(int argc, char* argv[]) {
  // A reader of standard output that goes away must not end the guard.
  std::signal(SIGPIPE, SIG_IGN);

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
  std::string problem = vekdor::sshd_watch::unusable_store(options.store);
  if (problem.empty()) {
    try {
      registry.emplace(registry_settings(options));
    } catch (const std::exception& error) {
      problem = load_error(error);
    }
  }
  if (!registry) {
    std::cerr << program << ": cannot load store " << options.store << ": " << problem << '\n';
    return 1;
  }
  registry->add_white_list(options.whitelist);

  vekdor::sshd_watch::watcher guard(*registry, options);
  read_standard_input(guard);
  return 0;
}
