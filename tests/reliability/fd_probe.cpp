// A `ufw` that first tells which descriptors it inherited: it appends one
// line "PID FD TARGET" per open descriptor to the file named by
// SENTREL_FD_PROBE_LOG (in one write, so concurrent probes do not mix their
// lines), then runs the program named by SENTREL_FD_PROBE_UFW with its own
// arguments, so the firewall answers as usual.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string inherited_descriptors() {
  std::string report;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return report;
  }
  const int own = ::dirfd(listing);
  const std::string pid = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) {
      continue;
    }
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    report.append(pid).append(" ").append(name).append(" ");
    report.append(length < 0 ? std::string("?")
                             : std::string(target, static_cast<std::size_t>(length)));
    report.append("\n");
  }
  ::closedir(listing);
  return report;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  const char* log_path = std::getenv("SENTREL_FD_PROBE_LOG");
  const char* ufw = std::getenv("SENTREL_FD_PROBE_UFW");
  if (log_path == nullptr || ufw == nullptr) {
    std::fprintf(stderr, "fd probe: SENTREL_FD_PROBE_LOG and SENTREL_FD_PROBE_UFW must be set\n");
    return 2;
  }
  const std::string report = inherited_descriptors();
  const int log = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0 ||
      ::write(log, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
    std::perror("fd probe: cannot write its report");
    return 2;
  }
  ::close(log);
  ::execv(ufw, argv);
  std::perror("fd probe: cannot run the firewall");
  return 2;
}
