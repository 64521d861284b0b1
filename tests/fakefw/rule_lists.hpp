// The stand-in's two rule lists and ufw's decisions on changing them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "rule.hpp"

namespace vekdor::testing::fakefw {

// A refusal that ufw reports as "ERROR: <what()>" on standard error, exit 1.
struct ufw_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a rule command places its rule.
struct placement {
  enum kind { append, prepend, insert, remove } how = append;
  int position = 0;  // for insert: ufw's rule number, counted over both lists
};

// The IPv4 and the IPv6 rule list, each in ufw's order, and whether the
// firewall is enabled.
struct rule_lists {
  std::vector<rule> v4;
  std::vector<rule> v6;
  bool enabled = true;

  // Both lists as ufw numbers them (status numbered, insert N): the IPv4
  // list, then the IPv6 list, numbered on through both.
  std::vector<rule> in_order() const;

  // Applies a rule command for `r` as ufw does and returns the line(s) it
  // prints, without the final line feed ("Rule inserted", "Skipping
  // inserting existing rule (v6)", "Rules updated" when disabled, ...).
  // A rule without a source goes into both lists, and the answers of the
  // two are joined by a line feed. Throws ufw_error where ufw refuses
  // (an insert position outside the rule's list); nothing changes then.
  std::string apply(const rule& r, placement where);
};

}  // namespace vekdor::testing::fakefw
