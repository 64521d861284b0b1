// The library's diagnostics: the lines it prints ("sentrel: ...", the
// fleet's "sentrel fleet: ..."), each handed whole to one sink that a host
// program may set (options::diagnostics, fleet_options::diagnostics).
#pragma once

#include <functional>
#include <sstream>
#include <string_view>

namespace vekdor::detail {

// Receives one diagnostic line, without its line feed. The same type as
// vekdor::diagnostics_sink of the public headers.
using line_sink = std::function<void(std::string_view line)>;

// Hands `line` to `sink`, or, when `sink` is empty, writes it and a line
// feed to standard error in one write. What the sink throws is dropped: a
// diagnostic never changes what the caller does. Never throws.
void tell(const line_sink& sink, std::string_view line) noexcept;

// One line written as a stream, handed to tell() when the statement ends:
//   diagnostic_line(sink) << "sentrel: cannot write " << path;
// No line feed: the sink adds what it needs.
class diagnostic_line {
 public:
  explicit diagnostic_line(const line_sink& sink) : sink_(sink) {}
  ~diagnostic_line() {
    try {
      tell(sink_, text_.str());
    } catch (...) {  // no memory for the line
    }
  }
  diagnostic_line(const diagnostic_line&) = delete;
  diagnostic_line& operator=(const diagnostic_line&) = delete;

  template <typename T>
  diagnostic_line& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  const line_sink& sink_;
  std::ostringstream text_;
};

}  // namespace vekdor::detail
