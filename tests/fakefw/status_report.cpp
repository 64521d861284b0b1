/*
 * Turns a rule_lists value into the text of the status answer, reading and changing nothing else.
 * A disabled firewall gives a single line, and so does an enabled one without rules. Otherwise a
 * header, one line per rule and a closing empty line follow. Header and rules pass through the
 * same column helper, which is what keeps them aligned.
 */
#include "status_report.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vekdor::testing::fakefw {
namespace {

// Text longer than the width is kept whole, so a long address pushes the later columns right
// instead of being cut.
std::string padded(std::string text, std::size_t width) {
  text.resize(std::max(text.size(), width), ' ');
  return text;
}

// ufw's "%-26s %-12s%s" columns.
std::string columns(const std::string& to, const std::string& action, const std::string& from) {
  return padded(to, 26) + " " + padded(action, 12) + from;
}

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string rule_line(const rule& r, bool numbered) {
  const std::string anywhere = r.v6 ? "Anywhere (v6)" : "Anywhere";
  std::string to = anywhere;
  if (!r.port.empty()) {
    to = r.port;
    if (r.v6 && r.source.empty()) {
      to += " (v6)";  // so that it does not look like the IPv4 rule
    }
  }
  const std::string from = r.source.empty() ? anywhere : r.source;
  const std::string action = upper(r.action) + (numbered ? " IN" : " ");
  return columns(to, action, padded(from, 26)) + "\n";
}

}  // namespace

std::string status_report(const rule_lists& lists, bool numbered) {
  if (!lists.enabled) {
    return "Status: inactive\n";
  }
  std::string report = "Status: active\n";
  if (lists.v4.empty() && lists.v6.empty()) {
    return report;
  }
  // Five blanks match the width of a label such as "[ 1] ", so the header stands above the rules
  // up to number 99.
  const std::string indent = numbered ? "     " : "";
  report += "\n" + indent + columns("To", "Action", "From") + "\n";
  report += indent + columns("--", "------", "----") + "\n";
  int number = 1;
  for (const rule& r : lists.in_order()) {
    if (numbered) {
      char label[16];
      std::snprintf(label, sizeof label, "[%2d] ", number);
      report += label;
    }
    report += rule_line(r, numbered);
    ++number;
  }
  return report + "\n";
}

}  // namespace vekdor::testing::fakefw
