// A program built against an installed sentrel, through its CMake package or
// its pkg-config file: it checks a few address texts, runs two harmless
// commands, and sets up registries over stores in a fresh temporary
// directory that must refuse to ban a whitelisted or invalid address. It runs
// no firewall command: every ban it asks for is one the registry refuses.
// Prints "consumer ok" and exits 0 when every check held.
//
// It calls every public function of the library at least once, so that a
// build against the shared library fails to link when one lacks its
// VEKDOR_EXPORT mark.
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <vekdor/exec.hpp>
#include <vekdor/sentrel.hpp>

namespace {

struct address_case {
  const char* text;
  bool valid;
};

constexpr address_case address_cases[] = {
    {"192.0.2.10", true},
    {"2001:db8::7", true},
    {"256.0.0.1", false},
    {"192.0.2.10/24", false},
    {" 192.0.2.10", false},
    {"not an address", false},
    {"", false},
};

int failed_checks = 0;

void check(bool holds, const std::string& what) {
  if (!holds) {
    std::cerr << "consumer: failed: " << what << '\n';
    ++failed_checks;
  }
}

// A new, empty directory under the system's temporary directory.
std::filesystem::path make_temporary_directory() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "sentrel-consumer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  return pattern;
}

void check_registry(const std::filesystem::path& store) {
  const std::string whitelisted = "192.0.2.10";
  vekdor::sentrel registry(60, 10, 5, store.string());
  registry.add_white_list(whitelisted);
  check(registry.is_in_white_list(whitelisted), "whitelisted address is on the whitelist");
  check(!registry.ban(whitelisted), "ban of a whitelisted address is refused");
  check(!registry.is_banned(whitelisted), "a whitelisted address is not banned");
  check(!registry.fail(whitelisted), "a whitelisted address's failure is not counted");
  check(!registry.ban("not an address"), "ban of an invalid address is refused");
  check(!registry.unfail(whitelisted), "an address without failures has no counter");
  check(!registry.unban(0), "an empty ban list has nothing at position 0");
}

// The settings constructor and the administrator's calls, on a registry
// with no ban: nothing reaches the firewall.
void check_settings_registry(const std::filesystem::path& store) {
  vekdor::options settings;
  settings.db_path = store.string();
  settings.cut_connections = false;
  vekdor::sentrel registry(settings);
  int changes = 0;
  registry.set_ban_observer([&changes](const vekdor::ban_change&) { ++changes; });
  registry.add_white_list(std::vector<std::string>{"198.51.100.20", "198.51.100.21"});
  check(!registry.ban("198.51.100.20"), "ban of an address whitelisted in a list is refused");
  check(!registry.lift("203.0.113.5"), "lift of an address that is not banned is refused");
  const std::time_t now = std::time(nullptr);
  check(!registry.ban_until("203.0.113.5", now - 120, now - 60),
        "ban_until of an expired ban is refused");
  check(registry.bans().empty(), "the ban list is empty");
  registry.set_ban_observer(nullptr);
  check(changes == 0, "the observer saw no change");
}

}  // namespace

int main() {
  try {
    for (const address_case& c : address_cases) {
      check(vekdor::is_valid_ip(c.text) == c.valid,
            std::string("is_valid_ip(\"") + c.text + "\") is " + (c.valid ? "true" : "false"));
    }
    check(vekdor::canonical_ip("::ffff:192.0.2.10") == "192.0.2.10",
          "canonical_ip gives a mapped address's IPv4 text");
    check(vekdor::exec("echo exec") == "exec\n", "exec returns the command's output");
    check(vekdor::exec("echo deadline", std::chrono::seconds(5)) == "deadline\n",
          "exec with a deadline returns the command's output");
    const vekdor::command_result echoed = vekdor::run_command({"echo", "argv"});
    check(echoed.output == "argv\n" && echoed.exit_status == 0,
          "run_command returns the program's output and status");
    check(vekdor::run_command({"cat"}, "input").output == "input",
          "run_command passes its input to the program");
    check(vekdor::run_command({"sh", "-c", "echo error >&2"}, "", vekdor::standard_error::in_output)
                  .output == "error\n",
          "run_command can take the program's standard error into its output");

    const std::filesystem::path directory = make_temporary_directory();
    check_registry(directory / "bans.db");
    check_settings_registry(directory / "settings.db");
    std::filesystem::remove_all(directory);
  } catch (const std::exception& error) {
    std::cerr << "consumer: " << error.what() << '\n';
    return 1;
  }
  if (failed_checks > 0) {
    return 1;
  }
  std::cout << "consumer ok\n";
  return 0;
}
