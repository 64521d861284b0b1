/*
 * Writes refusal lines against a budget for a minute that opens with its first line, not on the
 * clock's own minute. Each refusal flushes first, so an expired minute is closed and its left-out
 * entries told before the new entry is counted.
 */
#include "refusal_log.hpp"

#include <utility>

namespace vekdor::fleet_detail {

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 80)) {
    // Each other byte becomes one "?", so a line feed in a key cannot start a log line of its own.
    out += (c >= ' ' && c <= '~') ? c : '?';
  }
  return text.size() > 80 ? out + "..." : out;
}

refusal_log::refusal_log(std::uint32_t lines_per_minute, detail::line_sink sink)
    : lines_per_minute_(lines_per_minute), sink_(std::move(sink)) {}

void refusal_log::refuse(const std::string& key, const std::string& why, clock::time_point now) {
  flush(now);
  if (lines_ == 0) {
    minute_start_ = now;
  }
  if (lines_ >= lines_per_minute_) {
    ++left_out_;
    return;
  }
  ++lines_;
  detail::tell(sink_, "sentrel fleet: refused entry " + printable(key) + ": " + why);
}

void refusal_log::flush(clock::time_point now) {
  if (lines_ == 0 || now - minute_start_ < std::chrono::minutes(1)) {
    return;
  }
  if (left_out_ > 0) {
    detail::tell(sink_, "sentrel fleet: " + std::to_string(left_out_) +
                            " more entries refused, not shown; the metrics count them all");
  }
  lines_ = 0;
  left_out_ = 0;
}

}  // namespace vekdor::fleet_detail
