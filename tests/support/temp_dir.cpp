/*
 * Gives the tests scratch directories and plain reads, writes and listings of the files in them. A
 * temp_dir takes its path from make_temp_dir once, hands out names below it, and deletes the whole
 * tree when it is destroyed. Reading and listing report trouble as missing content, while a failed
 * write ends the test program, so a test cannot go on with input that was never stored.
 */
#include "temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace vekdor::testing {

std::string make_temp_dir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer, and
  // afterwards `pattern` holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create a temporary directory from " + pattern);
  }
  return pattern;
}

temp_dir::temp_dir() : path_(make_temp_dir("sentrel-test")) {}

temp_dir::~temp_dir() {
  // The overload taking an error_code does not throw on a file system error, which would end the
  // program if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::file(const std::string& name) const { return path_ + "/" + name; }

// The helpers below open their files with O_CLOEXEC, as the registry does:
// tests run them while registry threads start firewall commands, and a
// descriptor of the test's own must not show up in those processes.

std::string read_file(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return bytes;
  }
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno != EINTR) {
      break;
    }
    // An interrupted read gives -1 with EINTR: nothing is appended and the loop reads again. End
    // of file, 0, ends the loop.
    bytes.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return bytes;
}

void write_file(const std::string& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::size_t written = 0;
  while (fd >= 0 && written < contents.size()) {
    const ssize_t put = ::write(fd, contents.data() + written, contents.size() - written);
    if (put < 0 && errno != EINTR) {
      break;
    }
    // A write may take fewer bytes than asked, so the next one goes on from `written`.
    written += put > 0 ? static_cast<std::size_t>(put) : 0;
  }
  // close is checked too, because some file systems report a failed write only there.
  if (fd < 0 || ::close(fd) != 0 || written != contents.size()) {
    std::cerr << "cannot write " << path << std::endl;
    std::abort();
  }
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  const std::string bytes = read_file(path);
  for (std::size_t start = 0; start < bytes.size();) {
    // Without a further line feed find gives npos, which min turns into the end of the bytes. So
    // "a\n\nb" gives "a", "" and "b", and a final line feed adds no empty line.
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace vekdor::testing
