/*
 * Starts and drives the child processes of the fleet tests. Each class keeps its files in a
 * directory of its own, builds a command line and hands it to child_program, whose lifetime is
 * that of the process. Servers count as started once a new line in their log says so, hosts once
 * they print "ready" on their pipe. After that a host is spoken to one command and one answer line
 * at a time. Startup failures are thrown with the end of the child's log or stderr, since that is
 * where the cause shows.
 */
#include "fleet_processes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

using clock_type = std::chrono::steady_clock;

// Makes `dir` and the stand-in firewall's state folder in it (an empty one
// is an enabled firewall without rules).
void make_host_dir(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/fakefw").c_str(), 0700);
}

// What a child that runs the stand-in firewall kept in `dir`/fakefw
// changes in this process's environment.
std::vector<std::string> fakefw_environment(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return {"PATH=" + std::string(SENTREL_PLAIN_FAKEFW_BIN_DIR) + ":" + (path != nullptr ? path : ""),
          "SENTREL_FAKEFW_DIR=" + dir + "/fakefw"};
}

// Keeps failure messages readable: of 2,500 bytes the last 2,000 are returned, a shorter text
// whole.
std::string tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

int free_loopback_port() {
  // A port the kernel hands out as an ephemeral source port can be taken by
  // any outgoing connection (a cluster's own routes among them) between this
  // check and the server's bind; so the port is drawn below that range, at
  // random so that tests running at once rarely draw the same one.
  int ephemeral_low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    // Only the first number, the low end of the range, is read. Without the file, or with an
    // unreadable one, 32768 stands.
    if (std::fscanf(range, "%d", &ephemeral_low) != 1) {
      ephemeral_low = 32768;
    }
    std::fclose(range);
  }
  constexpr int lowest = 10000;
  std::mt19937 draw(static_cast<std::uint32_t>(std::random_device{}()));
  // The max keeps the bounds in order, as the distribution requires, even when the ephemeral range
  // starts at or below 10000.
  std::uniform_int_distribution<int> below_ephemeral(lowest, std::max(lowest, ephemeral_low - 1));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // With a low end of 32768 the draw is from 10000 to 32767. With 10500 only 500 ports lie
    // below, too few to draw from, so the candidate is 0 and the kernel picks the port at bind.
    const bool room_below = ephemeral_low - lowest >= 1000;
    const int candidate = room_below ? below_ephemeral(draw) : 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      break;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(candidate));
    socklen_t length = sizeof address;
    // getsockname reads back the port really bound, which matters when the candidate was 0. The
    // socket is closed before the port is returned, so the server can bind it.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (bound) {
      return ntohs(address.sin_port);
    }
  }
  throw std::runtime_error("no free loopback port");
}

nats_server::nats_server(std::string dir, int port, std::vector<std::string> extra, bool wait)
    : dir_(std::move(dir)), port_(port), extra_(std::move(extra)) {
  ::mkdir(dir_.c_str(), 0700);
  launch();
  if (wait) {
    wait_ready();
  }
}

nats_server::~nats_server() {
  // Empty after kill(), or when wait_ready() found the server already ended.
  if (process_) {
    process_->stop(SIGTERM);
  }
}

// Only the process goes: directory, port and extra flags stay, and start() launches from them
// again.
void nats_server::kill() { process_.reset(); }

void nats_server::start() {
  launch();
  wait_ready();
}

void nats_server::launch() {
  const std::string log = dir_ + "/server.log";
  // Taken before the launch, so that wait_ready() searches only what this run writes and does not
  // take an earlier run's "Server is ready" for its own.
  log_seen_ = read_file(log).size();
  // A configuration file (-c) brings its own JetStream storage.
  const bool configured = !extra_.empty() && extra_.front() == "-c";
  std::vector<std::string> argv = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)};
  if (!configured) {
    argv.insert(argv.end(), {"-js", "-sd", dir_ + "/store"});
  }
  // Extra flags come last, so a second -a replaces the loopback address given above.
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  program_launch how;
  how.argv = std::move(argv);
  how.error_file = log;
  process_ = std::make_unique<child_program>(how);
}

std::string nats_server::log_tail() const { return tail(read_file(dir_ + "/server.log")); }

void nats_server::wait_ready() {
  const std::string log = dir_ + "/server.log";
  const auto deadline = clock_type::now() + std::chrono::seconds(20);
  while (clock_type::now() < deadline) {
    if (read_file(log).find("Server is ready", log_seen_) != std::string::npos) {
      return;
    }
    if (!process_->running()) {
      process_.reset();
      // The log's tail in this message is more than a help to the reader: the cluster test
      // searches it for "address already in use" to decide whether to try again on fresh ports.
      throw std::runtime_error("nats-server on port " + std::to_string(port_) +
                               " ended at its start; its log ends:\n" + tail(read_file(log)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("nats-server on port " + std::to_string(port_) +
                           " not ready within 20 s; its log ends:\n" + tail(read_file(log)));
}

fleet_host::fleet_host(std::string dir, std::vector<std::string> flags,
                       std::vector<std::string> launcher)
    : dir_(std::move(dir)) {
  make_host_dir(dir_);
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these descriptors out of other children. A stray copy of the write end
  // would keep a host's input open after this process closes its own.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("no pipe for a fleet host");
  }
  std::vector<std::string> argv = std::move(launcher);
  argv.insert(argv.end(),
              {SENTREL_FLEET_HOST_PATH, "--db", dir_ + "/bans.db", "--ledger", dir_ + "/imported"});
  argv.insert(argv.end(), flags.begin(), flags.end());
  program_launch how;
  how.argv = std::move(argv);
  how.environment = fakefw_environment(dir_);
  how.input = to_child[0];
  how.output = from_child[1];
  how.error_file = dir_ + "/stderr";
  process_ = std::make_unique<child_program>(how);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The child's ends are closed here by now, so a read reports end of file once the host is gone
  // instead of waiting out the deadline.
  to_host_ = to_child[1];
  from_host_ = from_child[0];
  ::signal(SIGPIPE, SIG_IGN);
  std::string first;
  try {
    // An empty line sends nothing and only waits for the line the host prints by itself.
    first = command("", 20);
  } catch (const std::runtime_error&) {
    first = "(nothing)";
  }
  if (first != "ready") {
    // The host is ended before its stderr is read for the message.
    process_.reset();
    throw std::runtime_error("fleet host in " + dir_ + " did not start (" + first +
                             "); its stderr:\n" + tail(errors()));
  }
}

// Closing its input ends the host's command loop; process_ is destroyed only after this body.
fleet_host::~fleet_host() {
  if (to_host_ >= 0) {
    ::close(to_host_);
  }
  if (from_host_ >= 0) {
    ::close(from_host_);
  }
}

std::string fleet_host::command(const std::string& line, int seconds) {
  if (!line.empty()) {
    const std::string bytes = line + "\n";
    // SIGPIPE is ignored since the constructor, so writing to a host that has gone fails here and
    // does not kill the test.
    if (::write(to_host_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("fleet host in " + dir_ + " does not take commands");
    }
  }
  const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
  while (true) {
    // One read may bring part of a line or more than one. From "ok 1\nok" this returns "ok 1" and
    // leaves "ok" in buffered_ for the next call.
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string answer = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return answer;
    }
    // Worked out anew each round, so an answer arriving in pieces cannot stretch the time limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    pollfd ready{from_host_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("fleet host in " + dir_ + " gave no answer to \"" + line +
                               "\" within " + std::to_string(seconds) + " s");
    }
    char chunk[4096];
    const ssize_t n = ::read(from_host_, chunk, sizeof chunk);
    // A host that exits makes poll return at once and read give 0, so its end is reported apart
    // from a timeout.
    if (n <= 0) {
      throw std::runtime_error("fleet host in " + dir_ + " ended; its stderr:\n" + tail(errors()));
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// On "quit" the host leaves its loop and returns from main, so its fleet and registry are
// destroyed in the normal way, which a kill would not allow.
void fleet_host::stop() {
  const std::string bytes = "quit\n";
  // A host that is gone already fails the write; the wait below reaps it.
  const ssize_t written = ::write(to_host_, bytes.data(), bytes.size());
  static_cast<void>(written);
  if (!process_->wait(std::chrono::seconds(20))) {
    throw std::runtime_error("fleet host in " + dir_ + " did not quit within 20 s");
  }
}

std::string fleet_host::errors() const { return read_file(dir_ + "/stderr"); }

// Returns as soon as the program is launched; callers that need it ready must watch its output.
background_program::background_program(std::string dir, const std::vector<std::string>& argv)
    : dir_(std::move(dir)) {
  make_host_dir(dir_);
  program_launch how;
  how.argv = argv;
  how.environment = fakefw_environment(dir_);
  how.output_file = dir_ + "/stdout";
  how.error_file = dir_ + "/stderr";
  process_ = std::make_unique<child_program>(how);
}

background_program::~background_program() { stop(); }

bool background_program::running() { return process_->running(); }

int background_program::stop() { return process_->stop(SIGTERM); }

std::string background_program::out() const { return read_file(dir_ + "/stdout"); }

std::string background_program::errors() const { return read_file(dir_ + "/stderr"); }

sample_fleet_server::sample_fleet_server(const std::string& dir) {
  const std::string tls = dir + "/tls";
  // set -e makes any failed step fail the whole script. mkdir -p also creates `dir` itself, which
  // the configuration file and the server's directory below need.
  const std::string script =
      "set -e; mkdir -p " + tls + "; cd " + tls +
      "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2"
      " -subj '/CN=fleet test CA' 2>/dev/null"
      "; openssl req -newkey rsa:2048 -nodes -keyout server-key.pem -out server.csr"
      " -subj /CN=localhost 2>/dev/null"
      "; printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext"
      "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial"
      " -out server-cert.pem -days 2 -extfile ext 2>/dev/null";
  if (std::system(script.c_str()) != 0) {
    throw std::runtime_error("openssl could not make the certificates");
  }
  ca_file_ = tls + "/ca.pem";
  std::string config = read_file(SENTREL_SAMPLE_SERVER_CONFIG);
  if (config.empty()) {
    throw std::runtime_error(std::string("cannot read ") + SENTREL_SAMPLE_SERVER_CONFIG);
  }
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"/etc/nats/", tls + "/"}, {"/var/lib/nats", dir + "/store"}}) {
    // The search goes on after the inserted text, so a replacement that contains the pattern is
    // not replaced again. "/etc/nats/ca.pem" becomes `dir`/tls/ca.pem.
    for (std::size_t at = config.find(from); at != std::string::npos;
         at = config.find(from, at + to.size())) {
      config.replace(at, from.size(), to);
    }
  }
  write_file(dir + "/nats.conf", config);
  ::setenv("WEB_1_PASSWORD", web_1_password, 1);
  ::setenv("WEB_2_PASSWORD", web_2_password, 1);
  ::setenv("FLEET_ADMIN_PASSWORD", admin_password, 1);
  // With -c in front, launch() leaves out its own storage flags and the store path rewritten above
  // applies. The port still comes from the command line, which overrides the file.
  server_ = std::make_unique<nats_server>(dir + "/nats", free_loopback_port(),
                                          std::vector<std::string>{"-c", dir + "/nats.conf"});
}

}  // namespace vekdor::testing
