// Cuts a byte stream into lines of bounded length.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vekdor::sshd_watch {

// Feed it bytes as they come; it calls `on_line` with each whole line (no
// '\n'). A line longer than `longest` bytes is not kept: its bytes are
// dropped up to the next '\n' and `on_overlong` is called once for it. Memory
// stays at most `longest` bytes plus what one feed holds. Not thread-safe.
class line_splitter {
 public:
  line_splitter(std::size_t longest, std::function<void(std::string_view)> on_line,
                std::function<void()> on_overlong);

  void feed(std::string_view bytes);

  // Hands over a last line that had no '\n' (input ended), if any.
  void finish();

 private:
  std::size_t longest;
  std::function<void(std::string_view)> on_line;
  std::function<void()> on_overlong;
  std::string partial;
  bool dropping = false;  // inside an overlong line
};

}  // namespace vekdor::sshd_watch
