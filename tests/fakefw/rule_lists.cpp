/*
 * Decides what a rule command does to the two lists and which line it answers with. apply turns
 * the placement into a position within one list and hands over to change_list, once for a rule
 * with a source and once per family for a rule without. change_list builds the new list beside the
 * old one and moves it in only after the refusing and skipping cases have returned, so those leave
 * the list as it was.
 */
#include "rule_lists.hpp"

#include <cstddef>
#include <utility>

namespace vekdor::testing::fakefw {
namespace {

std::string family_mark(bool v6) { return v6 ? " (v6)" : ""; }

std::string invalid_position(int position) {
  return "Invalid position '" + std::to_string(position) + "'";
}

// ufw's change of one list. `position` is 1-based within `list`; 0 appends.
// An insert is skipped when any rule of the list is for the same traffic,
// whatever its action; an append replaces a rule that differs only in its
// action ("Rule updated"); a delete removes the first identical rule.
std::string change_list(std::vector<rule>& list, const rule& r, int position, bool remove,
                        bool enabled) {
  if (position < 0 || position > static_cast<int>(list.size())) {
    throw ufw_error(invalid_position(position));
  }
  std::vector<rule> changed;
  bool found = false;
  bool modified = false;
  bool inserted = false;
  int matches = 0;
  int count = 1;
  for (const rule& current : list) {
    // Counting starts at 1, so position 0 matches no rule and r is appended after the loop.
    if (count == position) {
      inserted = true;
      changed.push_back(r);
    }
    ++count;
    const bool same_traffic = current.same_traffic(r);
    const bool same_rule = same_traffic && current.action == r.action;
    if (same_traffic) {
      ++matches;
    }
    // For a delete, the first identical rule is simply not copied. Once r has been inserted, later
    // rules are copied unchanged, and matches alone records a duplicate.
    if (same_rule && !found && !inserted) {
      found = true;
      if (!remove) {
        changed.push_back(r);
      }
    } else if (same_traffic && !same_rule && !remove && !inserted) {
      found = true;
      modified = true;
      changed.push_back(r);
    } else {
      changed.push_back(current);
    }
  }

  const std::string mark = family_mark(r.v6);
  if (inserted) {
    // matches covers the whole list, so a duplicate before or after the position discards the
    // insert.
    if (matches > 0) {
      return "Skipping inserting existing rule" + mark;
    }
  } else {
    if (!found && !remove) {
      changed.push_back(r);
    }
    if (!found && remove) {
      return "Could not delete non-existent rule" + mark;
    }
    if (found && !remove && !modified) {
      return "Skipping adding existing rule" + mark;
    }
  }
  list = std::move(changed);

  if (!enabled) {
    return "Rules updated" + mark;  // stored, not enforced
  }
  if (inserted) {
    return "Rule inserted" + mark;
  }
  if (modified) {
    return "Rule updated" + mark;
  }
  if (remove) {
    return "Rule deleted" + mark;
  }
  return "Rule added" + mark;
}

}  // namespace

std::vector<rule> rule_lists::in_order() const {
  std::vector<rule> all = v4;
  all.insert(all.end(), v6.begin(), v6.end());
  return all;
}

std::string rule_lists::apply(const rule& r, placement where) {
  const int v4_count = static_cast<int>(v4.size());
  const int v6_count = static_cast<int>(v6.size());
  const bool remove = where.how == placement::remove;
  // Position 1 does not exist in an empty list and change_list would refuse it. Prepending there
  // becomes an append, which answers "Rule added".
  const auto first_position = [](int list_size) { return list_size == 0 ? 0 : 1; };

  if (r.source.empty()) {  // one rule for each family
    // Refused before either list is touched.
    if (where.how == placement::insert) {
      throw ufw_error("the stand-in does not insert port rules at a position");
    }
    const bool first = where.how == placement::prepend;
    rule for_v4 = r;
    rule for_v6 = r;
    for_v4.v6 = false;
    for_v6.v6 = true;
    std::string answer =
        change_list(v4, for_v4, first ? first_position(v4_count) : 0, remove, enabled);
    answer += "\n";
    answer += change_list(v6, for_v6, first ? first_position(v6_count) : 0, remove, enabled);
    return answer;
  }

  int position = 0;
  if (where.how == placement::prepend) {
    position = first_position(r.v6 ? v6_count : v4_count);
  } else if (where.how == placement::insert) {
    position = where.position;
    if (position > v4_count + v6_count) {
      throw ufw_error(invalid_position(position));
    }
    if (!r.v6 && position > v4_count) {
      throw ufw_error(invalid_position(position));
    }
    if (r.v6) {
      // Rule numbers run on through both lists. With one rule in each, an IPv6 insert at 1 is
      // refused, 2 becomes position 1 of the IPv6 list, and 3 has been refused above.
      if (position <= v4_count) {
        throw ufw_error(invalid_position(position));
      }
      position -= v4_count;
    }
  }
  return change_list(r.v6 ? v6 : v4, r, position, remove, enabled);
}

}  // namespace vekdor::testing::fakefw
