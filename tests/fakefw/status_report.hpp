// What `ufw status` and `ufw status numbered` print.
#pragma once

#include <string>

#include "rule_lists.hpp"

namespace vekdor::testing::fakefw {

// The whole standard output of `ufw status` (numbered: `ufw status
// numbered`), final line feed included, laid out as ufw 0.36 lays it out.
std::string status_report(const rule_lists& lists, bool numbered);

}  // namespace vekdor::testing::fakefw
