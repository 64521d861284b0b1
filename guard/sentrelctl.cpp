// sentrelctl: asks the running SSH guard, through its control socket, for
// its status, its bans or its live view, to ban, unban or whitelist an
// address, or to import a blocklist.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "receive.hpp"
#include "sentrelctl_top.hpp"

namespace {

constexpr const char* default_socket = "/run/sentrel/sshd.sock";
// How long the guard may take to say anything: it answers at once, or says
// "wait SECONDS" within a moment when a ban or unban waits for the firewall.
constexpr int first_line_timeout_ms = 10000;

const char* usage =
    "Usage: sentrelctl [--socket PATH] COMMAND\n"
    "Talks to the running sentrel_sshd_watch through its control socket\n"
    "(default /run/sentrel/sshd.sock).\n"
    "\n"
    "Commands:\n"
    "  status                  counters, bans in force, mode and uptime\n"
    "  list                    the bans in force, each with its expiry (UTC)\n"
    "  top                     a live view, refreshed every second (q quits):\n"
    "                          bans in force, failures and bans a minute, the\n"
    "                          latest bans, the most active /24 and /64, the\n"
    "                          fleet; one plain screen when output is no terminal\n"
    "  ban ADDR                ban ADDR now\n"
    "  unban ADDR              lift the ban of ADDR\n"
    "  whitelist ADDR|PREFIX   never count or ban ADDR, or the addresses in PREFIX,\n"
    "                          until the guard restarts\n"
    "  import NAME FILE|-      import the blocklist FILE (- : standard input) as\n"
    "                          list NAME: one address or prefix a line, '#' and ';'\n"
    "                          comments; an import of the same NAME again lifts\n"
    "                          what the list no longer holds; an empty list lifts all\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "It waits as long as the guard says it is working, and prints the guard's\n"
    "own answer. Exit status: 0 when the guard did it, 1 when it refused or\n"
    "could not be reached, 2 for a wrong command line.\n";

// Reads the whole list at `path` ("-": standard input) into `list`.
bool read_list(const std::string& path, std::string& list, std::string& why) {
  const bool from_input = path == "-";
  const int fd = from_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot read the list " + path + ": " + std::generic_category().message(errno);
    return false;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      why = "cannot read the list " + path + ": " + std::generic_category().message(errno);
      break;
    }
    if (got == 0) {
      break;
    }
    list.append(buffer, static_cast<std::size_t>(got));
  }
  if (!from_input) {
    ::close(fd);
  }
  return why.empty();
}

int refuse(const std::string& why) {
  std::cerr << "sentrelctl: " << why << '\n';
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string socket_path = default_socket;
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::cout << usage;
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::cout << "sentrelctl " << SENTREL_VERSION << '\n';
    return 0;
  }
  if (argc > 2 && std::string(argv[1]) == "--socket") {
    socket_path = argv[2];
    first = 3;
  } else if (argc > 1 && std::string(argv[1]).rfind("--socket=", 0) == 0) {
    socket_path = std::string(argv[1]).substr(9);
    first = 2;
  }
  if (first >= argc || argv[first][0] == '-') {
    std::cerr << "sentrelctl: "
              << (first >= argc ? std::string("no command")
                                : "unknown option '" + std::string(argv[first]) + "'")
              << "\nTry 'sentrelctl --help' for more information.\n";
    return 2;
  }
  std::string list;
  if (std::string(argv[first]) == "import") {
    if (argc - first != 3) {
      std::cerr << "sentrelctl: import needs a list name and a file (- for standard input)\n";
      return 2;
    }
    // The list is read here, with the caller's own rights, and sent: the
    // guard never opens a path a client names.
    std::string why;
    if (!read_list(argv[first + 2], list, why)) {
      return refuse(why);
    }
    argc = first + 2;  // the request line names the list and its length, not the file
  }
  std::string request;
  for (int i = first; i < argc; ++i) {
    request += (i > first ? " " : "") + std::string(argv[i]);
  }
  if (request.find('\n') != std::string::npos) {
    std::cerr << "sentrelctl: a command is one line\n";
    return 2;
  }
  if (std::string(argv[first]) == "import") {
    request += ' ' + std::to_string(list.size());
  }
  if (request == "top") {
    return vekdor::sshd_watch::run_top(socket_path);
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    return refuse("socket path too long: " + socket_path);
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return refuse("cannot reach the guard at " + socket_path + ": " +
                  std::generic_category().message(errno));
  }
  request += '\n';
  request += list;
  // The guard may answer and close before the request is all sent (a refused
  // peer): its answer, if any, still says why.
  std::string send_error;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      send_error = "cannot send to the guard: " + std::generic_category().message(errno);
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  list.clear();
  list.shrink_to_fit();
  // "wait SECONDS" lines come first while the guard works on a ban: each
  // says how long to wait for the next line.
  std::string answer;
  long long timeout_ms = first_line_timeout_ms;
  for (;;) {
    const vekdor::sshd_watch::received got =
        vekdor::sshd_watch::receive_within(fd, timeout_ms, answer);
    if (got == vekdor::sshd_watch::received::timed_out) {
      return refuse("no answer from the guard within " + std::to_string(timeout_ms / 1000) +
                    " s (it may still carry out the request: see sentrelctl list)");
    }
    if (got == vekdor::sshd_watch::received::end) {
      break;
    }
    while (answer.rfind("wait ", 0) == 0 && answer.find('\n') != std::string::npos) {
      const std::size_t end = answer.find('\n');
      const long long seconds = std::atoll(answer.substr(5, end - 5).c_str());
      timeout_ms = std::max(1LL, std::min(seconds, 86400LL * 30)) * 1000;
      answer.erase(0, end + 1);
    }
  }
  ::close(fd);
  if (answer.empty() && !send_error.empty()) {
    return refuse(send_error);
  }
  if (answer.rfind("ok\n", 0) == 0) {
    std::cout << answer.substr(3);
    return 0;
  }
  if (answer.rfind("error: ", 0) == 0) {
    return refuse(answer.substr(7, answer.find('\n') - 7));
  }
  return refuse("unexpected answer from the guard");
}
