// Reading a text file line by line through one small buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace vekdor {

// Opens a file for reading (close-on-exec) and hands out its lines. Not
// thread-safe; one reader per file.
class line_reader {
 public:
  explicit line_reader(const std::string& path);

  // Whether the file could be opened.
  bool is_open() const { return file_.valid(); }

  // The errno of a failed open (0 when the file is open).
  int open_error() const { return open_error_; }

  // The file's size in bytes when it was opened (0 when unknown).
  std::size_t size() const { return size_; }

  // Sets `line` to the next line, without its line feed, and returns true;
  // a last line without a line feed counts too. Returns false at the end of
  // the file. `line` stays valid until the next call. Throws
  // std::system_error when the file cannot be read to its end.
  // REQUIRES: is_open().
  bool next(std::string_view& line);

  // Whether the line that next() gave last was the file's last one and had
  // no line feed.
  bool line_unterminated() const { return unterminated_; }

 private:
  std::string path_;
  detail::unique_fd file_;
  int open_error_ = 0;
  std::size_t size_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;  // the next line's first byte in buffer_
  std::size_t end_ = 0;    // end of the bytes read into buffer_
  bool at_end_ = false;    // read() has reported the end of the file
  bool unterminated_ = false;
};

}  // namespace vekdor
