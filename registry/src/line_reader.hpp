// Reading a text file line by line through one small buffer.
#pragma once

#include <cstddef>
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

  // Sets `line` to the next line, without its line feed, and returns true;
  // a last line without a line feed counts too. Returns false at the end of
  // the file. `line` stays valid until the next call. Throws
  // std::system_error when the file cannot be read to its end.
  // REQUIRES: is_open().
  bool next(std::string_view& line);

 private:
  std::string path_;
  detail::unique_fd file_;
  std::size_t size_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;  // the next line's first byte in buffer_
  std::size_t end_ = 0;    // end of the bytes read into buffer_
  bool at_end_ = false;    // read() has reported the end of the file
};

}  // namespace vekdor
