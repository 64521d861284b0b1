/*
 * Replaces a file by way of a temporary neighbour: replace creates it, sets its mode, fills it
 * through write_all, syncs and closes it, renames it over the target and then syncs the directory
 * that directory_of names. The order matters, since a rename made before the data is synced could
 * survive a crash that the data did not. default_mode works out permission bits from the umask.
 * Nothing is shared between calls.
 */
#include "durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "line_reader.hpp"
#include "unique_fd.hpp"

namespace vekdor::durable_file {

bool write_all(int fd, std::string_view contents) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // A slash at position 0 is the root itself: "/a" gives "/", where substr(0, 0) would give an
  // empty name.
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_directory(const std::string& directory) {
  const detail::unique_fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && ::fsync(dir.get()) == 0;
}

replaced replace(const std::string& path, std::string_view contents, unsigned new_mode) {
  std::string temporary = path + ".XXXXXX";
  detail::unique_fd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) {
    return replaced::not_at_all;
  }
  struct stat existing {};
  const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : new_mode;
  // mkostemp creates the file with mode 0600, so the mode is set explicitly; fchmod is not subject
  // to the umask.
  const bool written = ::fchmod(file.get(), mode) == 0 && write_all(file.get(), contents) &&
                       ::fsync(file.get()) == 0;
  if (!file.reset() || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, which the caller reads.
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return replaced::not_at_all;
  }
  return sync_directory(directory_of(path)) ? replaced::durably : replaced::not_yet_durably;
}

unsigned default_mode() {
  // Stays in use when no Umask line is read, giving 0666 & ~022 = 0644.
  unsigned umask_bits = 022;
  line_reader status("/proc/self/status");
  constexpr std::string_view field = "Umask:";
  std::string_view line;
  while (status.is_open() && status.next(line)) {
    if (line.substr(0, field.size()) == field) {
      umask_bits = static_cast<unsigned>(
          std::strtoul(std::string(line.substr(field.size())).c_str(), nullptr, 8));
      break;
    }
  }
  return 0666U & ~umask_bits;
}

}  // namespace vekdor::durable_file
