// The stand-in firewall, set up for one test process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vekdor::testing {

// Makes the stand-in `sudo`, `ufw` and `conntrack` the ones this process and its children
// run: the constructor creates a fresh state directory (enabled, "allow
// 22/tcp" in both rule lists), puts the stand-in's directory first on PATH and
// sets SENTREL_FAKEFW_DIR; the destructor restores both variables and removes
// the state directory.
//
// It changes the process environment, so construct and destroy it while no
// other thread runs (in a fixture, before the registry under test starts its
// threads). The other members may be called from any thread at any time, also
// while stand-in calls run: they take the stand-in's lock briefly, or read
// files that it replaces whole. Neither copied nor moved.
class fake_firewall {
 public:
  fake_firewall();
  ~fake_firewall();
  fake_firewall(const fake_firewall&) = delete;
  fake_firewall& operator=(const fake_firewall&) = delete;

  // Every ufw call so far, oldest first, as its arguments joined by single
  // blanks: "prepend deny from 192.168.2.74 to any".
  std::vector<std::string> calls() const;

  // The current rules, IPv4 list first, in list order: "deny from
  // 192.168.2.74", "allow 22/tcp (v6)", "deny from 2001:db8::1 (v6)".
  std::vector<std::string> rules() const;

  // How many rules deny traffic from `address` (written any way ufw
  // accepts it; counted as ufw stores it). 0 for text ufw refuses.
  int deny_rules_for(const std::string& address) const;

  // From now on every ufw call prints exactly `bytes` on standard output,
  // exits 0 and changes nothing, until clear_answer().
  void set_answer(const std::string& bytes);
  void clear_answer();

  // Every ufw call sleeps this long before it answers (0: no delay).
  void set_delay_ms(int milliseconds);

  // Enables or disables the firewall; a disabled one stores rule changes
  // and answers "Rules updated".
  void set_enabled(bool enabled);

  // Removes every rule from both lists.
  void set_empty();

  // Every deletion the stand-in conntrack was given so far, oldest first:
  // "-D -s 192.0.2.1", "-D -d 192.0.2.1".
  std::vector<std::string> conntrack_deletions() const;

  // From now on conntrack prints `message` on standard error, deletes
  // nothing and fails, until clear_conntrack_error().
  void set_conntrack_error(const std::string& message);
  void clear_conntrack_error();

  std::string dir() const { return dir_; }
  std::string bin_dir() const;

 private:
  std::string dir_;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_state_dir_;
};

}  // namespace vekdor::testing
