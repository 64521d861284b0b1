// The fleet's refusal lines, through its diagnostics sink, at most `lines_per_minute` of them a
// minute: a flood of hostile entries costs a bounded number of lines, and
// each minute with lines left out ends with one line that says how many.
//
// Not locked itself; the fleet guards it with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/diagnostics.hpp"

namespace vekdor::fleet_detail {

// A text fit for one diagnostic line: printable ASCII, at most 80 bytes.
std::string printable(const std::string& text);

class refusal_log {
 public:
  using clock = std::chrono::steady_clock;

  // Each line goes to `sink` (detail::tell: standard error while empty).
  explicit refusal_log(std::uint32_t lines_per_minute = 10, detail::line_sink sink = {});

  // "sentrel fleet: refused entry KEY: WHY", unless this minute's lines are
  // spent; the key is cut to printable().
  void refuse(const std::string& key, const std::string& why, clock::time_point now);
  // Once the minute of left-out lines is over: "sentrel fleet: N more
  // entries refused, not shown; the metrics count them all".
  void flush(clock::time_point now);

 private:
  const std::uint32_t lines_per_minute_;
  const detail::line_sink sink_;
  clock::time_point minute_start_{};
  std::uint32_t lines_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace vekdor::fleet_detail
