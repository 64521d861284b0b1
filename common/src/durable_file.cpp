#include "common/durable_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "common/unique_fd.hpp"

namespace vekdor::durable_file {
namespace {

// How many names a replace tries before it gives up: with 62^6 names, a
// collision of even one is rare; a hundred in a row means something in the
// folder is making them on purpose.
constexpr int name_attempts = 100;

// Six random letters or digits.
std::string random_suffix() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // No kernel randomness (a very early boot): the names need only be
    // unpredictable enough not to collide, and O_EXCL keeps them safe.
    thread_local std::minstd_rand fallback(std::random_device{}());
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(fallback());
    }
  }
  std::string suffix;
  for (const unsigned char byte : bytes) {
    suffix += alphabet[byte % alphabet.size()];
  }
  return suffix;
}

// Creates a new temporary file beside `path`, never through a link and
// never over an existing name; sets `name` to its path.
detail::unique_fd create_temporary(const std::string& path, std::string& name) {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    name = path + "." + random_suffix();
    detail::unique_fd file(
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid() || errno != EEXIST) {
      return file;
    }
  }
  return detail::unique_fd();  // errno is EEXIST
}

}  // namespace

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

std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') {
    return path;
  }
  std::string directory(256, '\0');
  while (::getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) {
      return path;
    }
    directory.resize(directory.size() * 2);
  }
  directory.resize(directory.find('\0'));
  return (directory == "/" ? "" : directory) + "/" + path;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_directory(const std::string& directory) {
  const detail::unique_fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && ::fsync(dir.get()) == 0;
}

replaced replace(const std::string& path, std::string_view contents, unsigned mode) {
  struct stat existing {};
  const bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && S_ISLNK(existing.st_mode)) {
    errno = ELOOP;
    return replaced::not_at_all;
  }
  if (exists && S_ISREG(existing.st_mode) && existing.st_uid == ::geteuid()) {
    mode = existing.st_mode & 0777;
  }
  std::string temporary;
  detail::unique_fd file = create_temporary(path, temporary);
  if (!file.valid()) {
    return replaced::not_at_all;
  }
  const bool written = ::fchmod(file.get(), mode & 0777) == 0 && write_all(file.get(), contents) &&
                       ::fsync(file.get()) == 0;
  if (!file.reset() || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return replaced::not_at_all;
  }
  return sync_directory(directory_of(path)) ? replaced::durably : replaced::not_yet_durably;
}

unsigned default_mode() {
  // The umask can only be read without changing it through /proc; opened
  // close-on-exec, since another thread may be starting a command meanwhile.
  unsigned umask_bits = 022;
  const detail::unique_fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  std::string text;
  if (status.valid()) {
    std::array<char, 4096> chunk{};
    for (ssize_t got = 0; (got = ::read(status.get(), chunk.data(), chunk.size())) > 0;) {
      text.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }
  constexpr std::string_view field = "\nUmask:";
  if (const std::size_t at = text.find(field); at != std::string::npos) {
    umask_bits = static_cast<unsigned>(std::strtoul(text.c_str() + at + field.size(), nullptr, 8));
  }
  return 0666U & ~umask_bits;
}

}  // namespace vekdor::durable_file
