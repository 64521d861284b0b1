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
  struct stat info {};
  if (file_.valid() && ::fstat(file_.get(), &info) == 0 && info.st_size > 0) {
    size_ = static_cast<std::size_t>(info.st_size);
  }
}

void line_reader::for_each_line(const std::function<void(std::string_view)>& on_line) {
  std::string buffer(buffer_size, '\0');
  std::size_t kept = 0;  // bytes of an unfinished line at the buffer's front
  for (;;) {
    if (kept == buffer.size()) {
      buffer.resize(buffer.size() * 2);  // a line longer than the buffer
    }
    const ssize_t got = ::read(file_.get(), buffer.data() + kept, buffer.size() - kept);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot read " + path_);
    }
    if (got == 0) {
      if (kept > 0) {
        on_line(std::string_view(buffer.data(), kept));
      }
      return;
    }
    const char* start = buffer.data();
    const char* const end = buffer.data() + kept + static_cast<std::size_t>(got);
    while (const void* feed = std::memchr(start, '\n', static_cast<std::size_t>(end - start))) {
      const char* const line_end = static_cast<const char*>(feed);
      on_line(std::string_view(start, static_cast<std::size_t>(line_end - start)));
      start = line_end + 1;
    }
    kept = static_cast<std::size_t>(end - start);
    std::memmove(buffer.data(), start, kept);
  }
}

}  // namespace vekdor
