/*
 * Splits a file into lines through one reused buffer, handing out views into it instead of copies.
 * Bytes between start_ and end_ are read but not yet handed out; next() searches them for a line
 * feed and refills the buffer only when it finds none.
 */
#include "line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vekdor {

namespace {

constexpr std::size_t buffer_size = std::size_t{1} << 16;

}  // namespace

line_reader::line_reader(const std::string& path)
    : path_(path), file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (!file_.valid()) {
    open_error_ = errno;
    return;
  }
  struct stat info {};
  if (file_.valid() && ::fstat(file_.get(), &info) == 0 && info.st_size > 0) {
    size_ = static_cast<std::size_t>(info.st_size);
  }
}

bool line_reader::next(std::string_view& line) {
  for (;;) {
    const char* const start = buffer_.data() + start_;
    // With "ab\ncd" buffered, the view is "ab" and start_ advances by 3, past the line feed.
    if (const void* feed = std::memchr(start, '\n', end_ - start_)) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
      line = std::string_view(start, length);
      start_ += length + 1;
      return true;
    }
    if (at_end_) {
      if (start_ == end_) {
        return false;
      }
      line = std::string_view(start, end_ - start_);  // the last line has no line feed
      start_ = end_;
      unterminated_ = true;
      return true;
    }
    // Keep the unfinished line, move it to the front and read more behind it.
    std::memmove(buffer_.data(), start, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (buffer_.size() < buffer_size) {
      buffer_.resize(buffer_size);
    } else if (end_ == buffer_.size()) {
      // Doubling also keeps the read below from asking for zero bytes, whose result of 0 would
      // pass for the end of the file.
      buffer_.resize(buffer_.size() * 2);  // a line longer than the buffer
    }
    const ssize_t got = ::read(file_.get(), buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot read " + path_);
    }
    if (got == 0) {
      // The loop runs once more, to hand out any unfinished last line.
      at_end_ = true;
    }
    end_ += static_cast<std::size_t>(got);
  }
}

}  // namespace vekdor
