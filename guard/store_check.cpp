/*
 * Tries the store by opening it for both reading and writing, without O_CREAT, so the check leaves
 * no new file behind. Only a missing file leads on to its folder.
 */
#include "store_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vekdor::sshd_watch {

namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::string unusable_store(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  if (errno != ENOENT) {
    return error_text(errno);
  }
  const std::size_t slash = path.rfind('/');
  // The slash stays: "/bans.db" gives "/", "data/bans.db" gives "data/", and a bare "bans.db"
  // means the current folder.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    return "folder " + folder + ": " + error_text(errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    return "folder " + folder + ": " + error_text(ENOTDIR);
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "folder " + folder + ": " + error_text(errno);
  }
  return "";
}

}  // namespace vekdor::sshd_watch
