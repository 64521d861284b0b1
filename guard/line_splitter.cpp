/*
 * Carries a line across feeds: `partial` holds its start, and `dropping` remembers that it was too
 * long until its '\n' comes.
 */
#include "line_splitter.hpp"

#include <utility>

namespace vekdor::sshd_watch {

line_splitter::line_splitter(std::size_t longest, std::function<void(std::string_view)> on_line,
                             std::function<void()> on_overlong)
    : longest(longest), on_line(std::move(on_line)), on_overlong(std::move(on_overlong)) {}

void line_splitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!dropping) {
      // Tested before appending, so `partial` stays within `longest`: with 5, "abc" held and "de"
      // fits, "def" makes 6 and drops the line.
      if (partial.size() + piece.size() > longest) {
        dropping = true;
        partial.clear();
        on_overlong();
      } else if (end != std::string_view::npos && partial.empty()) {
        on_line(piece);  // the common case: no copy
      } else {
        partial.append(piece);
        if (end != std::string_view::npos) {
          on_line(partial);
          partial.clear();
        }
      }
    }
    if (end == std::string_view::npos) {
      return;
    }
    dropping = false;
    bytes.remove_prefix(end + 1);
  }
}

void line_splitter::finish() {
  if (!dropping && !partial.empty()) {
    on_line(partial);
  }
  // Reset so that the same splitter can take another input, as follow_file does after a rotation.
  partial.clear();
  dropping = false;
}

}  // namespace vekdor::sshd_watch
