#include "fake_firewall.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "address_form.hpp"
#include "state_dir.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

// Keeps an unset variable (nullopt) apart from one set to empty text, so that `restore` can unset
// the first and set the second again. The text is copied because a later setenv may invalidate the
// pointer.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

fake_firewall::fake_firewall()
    : dir_(make_temp_dir("sentrel-fakefw")),
      saved_path_(environment("PATH")),
      saved_state_dir_(environment(fakefw::state_dir_variable)) {
  // Both old values are saved in the initializer list, before the body overwrites them. With PATH
  // unset no colon is added, since an empty entry at the end would mean the current directory.
  const std::string path = bin_dir() + (saved_path_ ? ":" + *saved_path_ : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv(fakefw::state_dir_variable, dir_.c_str(), 1);
}

fake_firewall::~fake_firewall() {
  restore("PATH", saved_path_);
  restore(fakefw::state_dir_variable, saved_state_dir_);
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string fake_firewall::bin_dir() const { return SENTREL_FAKEFW_BIN_DIR; }

std::vector<std::string> fake_firewall::calls() const {
  return fakefw::state_dir(dir_).logged_calls();
}

std::vector<std::string> fake_firewall::rules() const {
  const fakefw::state_dir state(dir_);
  // Held until the function returns, so the rules are loaded while no other holder of the lock
  // changes them.
  fakefw::state_dir::lock held(state);
  std::vector<std::string> lines;
  for (const fakefw::rule& r : state.load().in_order()) {
    lines.push_back(fakefw::text_of(r));
  }
  return lines;
}

int fake_firewall::deny_rules_for(const std::string& address) const {
  // The address is first brought to its stored form, since the rules are compared as text.
  const auto form = fakefw::read_address(address);
  if (!form) {
    return 0;
  }
  const fakefw::state_dir state(dir_);
  fakefw::state_dir::lock held(state);
  int count = 0;
  for (const fakefw::rule& r : state.load().in_order()) {
    // A rule limited to a port does not count, because it denies just part of the address's
    // traffic.
    if (r.action == "deny" && r.port.empty() && r.source == form->text && r.v6 == form->v6) {
      ++count;
    }
  }
  return count;
}

void fake_firewall::set_answer(const std::string& bytes) {
  fakefw::state_dir(dir_).set_answer(bytes);
}

void fake_firewall::clear_answer() { fakefw::state_dir(dir_).set_answer(std::nullopt); }

std::vector<std::string> fake_firewall::conntrack_deletions() const {
  return fakefw::state_dir(dir_).logged_cuts();
}

void fake_firewall::set_conntrack_error(const std::string& message) {
  fakefw::state_dir(dir_).set_conntrack_error(message);
}

void fake_firewall::clear_conntrack_error() {
  fakefw::state_dir(dir_).set_conntrack_error(std::nullopt);
}

void fake_firewall::set_delay_ms(int milliseconds) {
  fakefw::state_dir(dir_).set_delay_ms(milliseconds);
}

void fake_firewall::set_enabled(bool enabled) {
  // Only the flag changes; the rules in both lists stay as they were.
  fakefw::state_dir(dir_).change([&](fakefw::rule_lists& lists) { lists.enabled = enabled; });
}

void fake_firewall::set_empty() {
  fakefw::state_dir(dir_).change([](fakefw::rule_lists& lists) {
    lists.v4.clear();
    lists.v6.clear();
  });
}

}  // namespace vekdor::testing
