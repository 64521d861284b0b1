// A diagnostics sink for tests: keeps each line it is handed, from any
// number of threads, for the test to read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vekdor/options.hpp"

namespace vekdor::testing {

class collected_lines {
 public:
  // A sink that appends to this collection, which must outlive it.
  diagnostics_sink sink() {
    return [this](std::string_view line) {
      const std::lock_guard<std::mutex> hold(lock_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // Whether a line starts with `start`.
  bool has_line_starting(const std::string& start) const {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& line : lines_) {
      if (line.compare(0, start.size(), start) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace vekdor::testing
