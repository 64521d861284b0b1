#include "refusal_log.hpp"

namespace vekdor::fleet_detail {

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 80)) {
    out += (c >= ' ' && c <= '~') ? c : '?';
  }
  return text.size() > 80 ? out + "..." : out;
}

refusal_log::refusal_log(std::uint32_t lines_per_minute, std::FILE* sink)
    : lines_per_minute_(lines_per_minute), sink_(sink) {}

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
  std::fprintf(sink_, "sentrel fleet: refused entry %s: %s\n", printable(key).c_str(), why.c_str());
  std::fflush(sink_);
}

void refusal_log::flush(clock::time_point now) {
  if (lines_ == 0 || now - minute_start_ < std::chrono::minutes(1)) {
    return;
  }
  if (left_out_ > 0) {
    std::fprintf(sink_,
                 "sentrel fleet: %llu more entries refused, not shown; the metrics count "
                 "them all\n",
                 static_cast<unsigned long long>(left_out_));
    std::fflush(sink_);
  }
  lines_ = 0;
  left_out_ = 0;
}

}  // namespace vekdor::fleet_detail
