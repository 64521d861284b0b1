#include "log_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <vector>

#include "line_splitter.hpp"
#include "stop_signal.hpp"

namespace vekdor::sshd_watch {

namespace {

// How often a followed file is looked at again when nothing new came and
// inotify cannot tell (it could not be set up), and when it can (a safety
// net; inotify wakes the follower as soon as the file grows or is replaced).
constexpr int follow_poll_ms = 200;
constexpr int follow_check_ms = 2000;

// An inotify watch on the folder of a followed file: its events come for the
// file growing, being cut short, replaced, moved or made. -1 when inotify
// cannot be had; the follower polls then.
int watch_folder_of(const std::string& path) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::inotify_add_watch(fd, folder.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                              IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for a change in the watched folder (`changes`, or a poll when it is
// -1) or a stop signal; true when a stop signal came. Reads away the events.
bool wait_for_change(int changes, int stop_fd) {
  pollfd ready[2] = {{stop_fd, POLLIN, 0}, {changes, POLLIN, 0}};
  const int count = changes < 0 ? 1 : 2;
  if (::poll(ready, count, changes < 0 ? follow_poll_ms : follow_check_ms) <= 0) {
    return false;
  }
  if ((ready[0].revents & POLLIN) != 0) {
    return true;
  }
  alignas(inotify_event) char events[4096];
  while (::read(changes, events, sizeof events) > 0) {
    // Which file changed does not matter: the follower looks at its own.
  }
  return false;
}

// The most one read takes: a backlog is read, split and handed over in
// pieces this large, so that the batcher wakes once per piece.
constexpr std::size_t read_size = std::size_t{256} * 1024;

line_splitter splitter_for(watcher& guard) {
  return line_splitter(
      longest_line, [&guard](std::string_view line) { guard.line(line); },
      [&guard] { guard.overlong_line(); });
}

// Reads what `fd` holds now into `lines`, handing what each read found to
// `guard`'s batcher; false at an error other than EINTR.
bool drain(int fd, line_splitter& lines, watcher& guard) {
  std::vector<char> buffer(read_size);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    guard.hand_over();
  }
}

}  // namespace

void read_stream(int fd, int stop_fd, watcher& guard) {
  line_splitter lines = splitter_for(guard);
  std::vector<char> buffer(read_size);
  for (;;) {
    pollfd ready[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if ((ready[1].revents & POLLIN) != 0) {
      break;
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    guard.hand_over();
  }
  lines.finish();
  guard.hand_over();
}

std::string follow_file(const std::string& path, bool follow, bool from_start, int stop_fd,
                        watcher& guard) {
  line_splitter lines = splitter_for(guard);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (!follow || errno != ENOENT)) {
    return path + ": " + std::generic_category().message(errno);
  }
  struct stat opened {};
  if (fd >= 0) {
    ::fstat(fd, &opened);
    if (!S_ISREG(opened.st_mode) && follow) {
      ::close(fd);
      return path + ": not a regular file";
    }
    if (!from_start && follow) {
      ::lseek(fd, 0, SEEK_END);
    }
  }
  const int changes = follow ? watch_folder_of(path) : -1;
  for (;;) {
    if (fd >= 0 && !drain(fd, lines, guard)) {
      const int error = errno;
      ::close(fd);
      if (changes >= 0) {
        ::close(changes);
      }
      return path + ": " + std::generic_category().message(error);
    }
    if (!follow) {
      break;
    }
    if (wait_for_change(changes, stop_fd)) {
      break;
    }
    struct stat now {};
    const bool present = ::stat(path.c_str(), &now) == 0;
    if (fd < 0) {
      if (present) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::fstat(fd, &opened);
        }
      }
      continue;
    }
    if (present && (now.st_ino != opened.st_ino || now.st_dev != opened.st_dev)) {
      // Rotated: the old file's last lines first, then the new file whole.
      drain(fd, lines, guard);
      lines.finish();
      guard.hand_over();
      ::close(fd);
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fstat(fd, &opened);
      }
      continue;
    }
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (present && now.st_size < offset) {
      // Truncated in place (copytruncate): read again from the start.
      lines.finish();
      guard.hand_over();
      ::lseek(fd, 0, SEEK_SET);
    }
  }
  lines.finish();
  guard.hand_over();
  if (fd >= 0) {
    ::close(fd);
  }
  if (changes >= 0) {
    ::close(changes);
  }
  return "";
}

}  // namespace vekdor::sshd_watch
