/*
 * Reads a one-line secret from a file after checking its type, mode, owner and size. The checks
 * use fstat on the descriptor already open, so what is checked is what is read. A non-empty `why`
 * marks failure once the descriptor is closed, so the caller must pass it in empty.
 */
#include "secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vekdor::sshd_watch {

namespace {

constexpr std::size_t longest_secret_file = 4096;

// Keeps the low twelve mode bits as four octal digits: 0100644 gives "0644".
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::optional<std::string> read_secret_file(const std::string& path, std::string& why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = "cannot open " + path + ": " + std::generic_category().message(errno);
    return std::nullopt;
  }
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) != 0) {
    why = "cannot read " + path + ": " + std::generic_category().message(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = path + " is not a regular file";
  } else if ((info.st_mode & 077) != 0) {
    why = path + " has mode " + mode_text(info.st_mode) +
          ", open to its group or others; make it 0600 (chmod 600 " + path + ")";
  } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    why = path + " belongs to user " + std::to_string(info.st_uid) + ", neither this user (" +
          std::to_string(::geteuid()) + ") nor root";
  } else if (static_cast<std::size_t>(info.st_size) > longest_secret_file) {
    why = path + " is longer than " + std::to_string(longest_secret_file) +
          " bytes; it holds the secret alone, on one line";
  } else {
    char buffer[longest_secret_file + 1];
    ssize_t got = 0;
    // The file may grow after fstat, so the loop counts for itself and stops once more than 4096
    // bytes are held.
    while (text.size() <= longest_secret_file && (got = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        why = "cannot read " + path + ": " + std::generic_category().message(errno);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
    if (why.empty() && text.size() > longest_secret_file) {
      why = path + " grew past " + std::to_string(longest_secret_file) + " bytes while read";
    }
  }
  ::close(fd);
  if (!why.empty()) {
    return std::nullopt;
  }
  // Without a line feed, find gives npos and the whole text stays; "abc\r\nrest" ends up as "abc".
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  if (text.empty()) {
    why = path + " holds no secret on its first line";
    return std::nullopt;
  }
  return text;
}

}  // namespace vekdor::sshd_watch
