// Reading a text file line by line through one small buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "unique_fd.hpp"

namespace vekdor {

// Opens a file for reading (close-on-exec) and hands out its lines. Not
// thread-safe; one reader per file.
class line_reader {
 public:
  explicit line_reader(const std::string& path);

  // Whether the file could be opened.
  bool is_open() const { return file_.valid(); }

  // The file's size in bytes when it was opened (0 when unknown).
  std::size_t size() const { return size_; }

  // Calls `on_line` with each line, without its line feed, in order; a last
  // line without a line feed counts too. The view is valid during the call
  // only. Throws std::system_error when the file cannot be read to its end.
  // REQUIRES: is_open().
  void for_each_line(const std::function<void(std::string_view)>& on_line);

 private:
  std::string path_;
  detail::unique_fd file_;
  std::size_t size_ = 0;
};

}  // namespace vekdor
