/*
 * Writes a rule as one line of text and reads such a line back, with the family mark at its end
 * telling the two lists apart.
 */
#include "rule.hpp"

#include <algorithm>
#include <vector>

namespace vekdor::testing::fakefw {
namespace {

const std::string v6_mark = " (v6)";

}  // namespace

std::string text_of(const rule& r) {
  std::string text = r.action;
  if (!r.port.empty()) {
    text += " " + r.port;
  }
  if (!r.source.empty()) {
    text += " from " + r.source;
  }
  if (r.v6) {
    text += v6_mark;
  }
  return text;
}

std::optional<rule> rule_from_text(const std::string& line) {
  rule r;
  std::string body = line;
  // The mark contains a blank, so it has to come off before the words are split.
  if (body.size() > v6_mark.size() &&
      body.compare(body.size() - v6_mark.size(), v6_mark.size(), v6_mark) == 0) {
    r.v6 = true;
    body.resize(body.size() - v6_mark.size());
  }
  std::vector<std::string> word;
  for (std::size_t at = 0; at < body.size();) {
    // For the last word find returns npos; the minimum turns that into the end of the text.
    const std::size_t end = std::min(body.find(' ', at), body.size());
    if (end > at) {
      word.push_back(body.substr(at, end - at));
    }
    at = end + 1;
  }
  if (word.empty() || (word[0] != "allow" && word[0] != "deny")) {
    return std::nullopt;
  }
  r.action = word[0];
  std::size_t next = 1;
  if (next < word.size() && word[next] != "from") {
    r.port = word[next++];
  }
  if (next + 1 < word.size() && word[next] == "from") {
    r.source = word[next + 1];
    next += 2;
  }
  if (next != word.size() || (r.port.empty() && r.source.empty())) {
    return std::nullopt;
  }
  return r;
}

}  // namespace vekdor::testing::fakefw
