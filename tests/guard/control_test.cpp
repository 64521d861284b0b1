// The control socket and sentrelctl: every verb, malformed requests that
// change nothing, and clients that send garbage or go away mid-request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "control_protocol.hpp"
#include "control_server.hpp"
#include "fake_firewall.hpp"
#include "reachable_copy.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace {

using vekdor::testing::program_result;

// The address of the Unix socket at `path`.
sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// What the ControlSocket tests serve: a registry over DIR/bans.db on the
// stand-in firewall, and the guard's counters.
struct served_registry {
  static vekdor::options over(const vekdor::testing::temp_dir& dir) {
    vekdor::options s;
    s.db_path = dir.file("bans.db");
    return s;
  }

  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  vekdor::sentrel registry{over(dir)};
  vekdor::sshd_watch::watch_counters counters;
};

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() : registry(settings()) {}

  vekdor::options settings() {
    vekdor::options s;
    s.db_path = dir.file("bans.db");
    s.cut_connections = false;
    return s;
  }

  program_result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {SENTRELCTL_PATH, "--socket", socket_path});
    return vekdor::testing::run_program(args, dir.path());
  }

  // Sends `bytes` raw and returns what came back before the server closed.
  std::string raw(const std::string& bytes, bool close_early = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = unix_address(socket_path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A client that goes away may find the server gone first.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    if (!close_early) {
      EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size()));
      char buffer[4096];
      ssize_t got = 0;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(fd);
    return answer;
  }

  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  vekdor::sentrel registry;
  vekdor::sshd_watch::watch_counters counters;
  const std::string socket_path = dir.file("sshd.sock");
  vekdor::sshd_watch::control_server server{socket_path, registry, counters, "normal"};
};

TEST_F(ControlTest, EveryVerbThroughSentrelctl) {
  struct stat info {};
  ASSERT_EQ(::stat(socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const program_result banned = ctl({"ban", "2001:0DB8::5"});
  EXPECT_EQ(banned.exit_status, 0) << banned.err;
  EXPECT_TRUE(registry.is_banned("2001:db8::5"));

  const program_result listed = ctl({"list"});
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(listed.out.find("2001:db8::5 until 20"), 0u) << listed.out;

  const program_result status = ctl({"status"});
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_NE(status.out.find("mode normal\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("banned_now 1\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("uptime_seconds "), std::string::npos) << status.out;

  EXPECT_EQ(ctl({"unban", "2001:db8::5"}).exit_status, 0);
  EXPECT_FALSE(registry.is_banned("2001:db8::5"));
  const program_result again = ctl({"unban", "2001:db8::5"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "sentrelctl: 2001:db8::5 is not banned\n");

  EXPECT_EQ(ctl({"whitelist", "192.0.2.0/24"}).exit_status, 0);
  EXPECT_EQ(ctl({"whitelist", "192.0.2.7"}).exit_status, 0);
  const program_result refused = ctl({"ban", "192.0.2.7"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("whitelisted"), std::string::npos) << refused.err;
  EXPECT_FALSE(registry.is_banned("192.0.2.7"));

  // Prefixes: banned, listed as written, lifted; one over the whitelist is
  // refused with the reason.
  EXPECT_EQ(ctl({"ban", "203.0.113.0/24"}).exit_status, 0);
  EXPECT_TRUE(registry.is_banned("203.0.113.77"));
  EXPECT_NE(ctl({"list"}).out.find("203.0.113.0/24 until "), std::string::npos);
  const program_result over = ctl({"ban", "192.0.0.0/16"});
  EXPECT_EQ(over.exit_status, 1);
  EXPECT_NE(over.err.find("holds a whitelisted address"), std::string::npos) << over.err;
  EXPECT_EQ(ctl({"unban", "203.0.113.0/24"}).exit_status, 0);
  EXPECT_FALSE(registry.is_banned("203.0.113.77"));
}

// `top`: the figures of the last minute, each ban with its cause (newest
// first) and the busiest prefixes, in the line format sentrelctl top reads.
TEST_F(ControlTest, TopAnswersWhatTheLiveViewShows) {
  registry.set_ban_observer([this](const vekdor::ban_change& change) {
    vekdor::sshd_watch::count_ban_change(counters, change);
  });
  const std::time_t now = std::time(nullptr);
  for (const char* address : {"198.51.100.7", "198.51.100.8", "2001:db8:51::2"}) {
    counters.recent.failure(address, now);
  }
  counters.recent.failure("203.0.113.1", now - 3600);  // outside the window
  ASSERT_EQ(ctl({"ban", "192.0.2.40"}).exit_status, 0);
  ASSERT_TRUE(registry.ban("192.0.2.41"));
  // Prefix bans, one asked for in another spelling than the one listed.
  ASSERT_EQ(ctl({"ban", "2001:DB8:77::/64"}).exit_status, 0);
  ASSERT_TRUE(registry.ban("192.0.2.128/25"));

  const std::string answer = raw("top\n");
  for (const char* line : {"banned_now 4", "failures_last_minute 3", "bans_last_minute 4",
                           "busy 198.51.100.0/24 2", "busy 2001:db8:51::/64 1"}) {
    EXPECT_NE(answer.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                               << answer;
  }
  EXPECT_EQ(answer.find("203.0.113"), std::string::npos) << answer;
  const std::size_t newest = answer.find("\nban 192.0.2.41 ");
  const std::size_t older = answer.find("\nban 192.0.2.40 ");
  ASSERT_NE(newest, std::string::npos) << answer;
  ASSERT_NE(older, std::string::npos) << answer;
  EXPECT_LT(newest, older) << "newest first\n" << answer;
  // "ban ADDR EXPIRES REASON ORIGIN"
  const auto cause_of = [&answer](std::size_t at) {
    const std::string line = answer.substr(at + 1, answer.find('\n', at + 1) - at - 1);
    return line.substr(line.find(' ', line.find(' ', 4) + 1) + 1);
  };
  EXPECT_EQ(cause_of(older), "sentrelctl local") << answer;
  EXPECT_EQ(cause_of(newest), "failures local") << answer;
  for (const auto& [prefix, cause] : {std::pair{"2001:db8:77::/64", "sentrelctl local"},
                                      std::pair{"192.0.2.128/25", "failures local"}}) {
    const std::size_t at = answer.find(std::string("\nban ") + prefix + ' ');
    ASSERT_NE(at, std::string::npos) << prefix << '\n' << answer;
    EXPECT_EQ(cause_of(at), cause) << prefix << '\n' << answer;
  }
  registry.set_ban_observer({});
}

TEST(BusyPrefix, IsTheSlash24OrTheSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"198.51.100.7", "198.51.100.0/24"},
      {"2001:db8:51:1:2:3:4:5", "2001:db8:51:1::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::ffff:192.0.2.9", "192.0.2.0/24"},
      {"192.0.2.0/24", ""},
      {"nonsense", ""},
  };
  for (const auto& [address, prefix] : cases) {
    EXPECT_EQ(vekdor::sshd_watch::busy_prefix(address), prefix) << address;
  }
}

TEST_F(ControlTest, MalformedRequestsChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "empty request"},
      {"frobnicate", "unknown verb 'frobnicate'"},
      {"ban", "ban needs one address"},
      {"ban 192.0.2.1 192.0.2.2", "ban needs one address"},
      {"ban 192.0.2.999", "'192.0.2.999' is no address"},
      {"ban 192.0.2.1/24", "'192.0.2.1/24' is no address or prefix"},
      {"unban", "unban needs one address"},
      {"whitelist 192.0.2.1/24", "no address or prefix"},
      {"list all", "list takes no argument"},
      {"top 5", "top takes no argument"},
      {"ban 192.0.2.1\x01", "printable ASCII"},
      {"ban \xc3\xa9", "printable ASCII"},
      {"import", "needs a list name"},
      {"import drop", "needs a list name"},
      {"import ../etc/shadow 5", "is no list name"},
      {"import drop five", "no whole number"},
      {"import drop 99999999999", "longer than 512 MiB"},
  };
  for (const auto& [request, error] : cases) {
    const std::string answer = raw(request + "\n");
    EXPECT_EQ(answer.rfind("error: ", 0), 0u) << request << ": " << answer;
    EXPECT_NE(answer.find(error), std::string::npos) << request << ": " << answer;
  }
  EXPECT_EQ(raw(std::string(600, 'x')).rfind("error: request longer than 512 bytes", 0), 0u);
  EXPECT_TRUE(firewall.calls().empty());
  EXPECT_TRUE(registry.bans().empty());

  // A wrong command line: one line and where to look, not the whole usage.
  const program_result usage = ctl({});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.err, "sentrelctl: no command\nTry 'sentrelctl --help' for more information.\n");
  const program_result unknown = ctl({"--frob", "status"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.err,
            "sentrelctl: unknown option '--frob'\nTry 'sentrelctl --help' for more information.\n");
}

// sentrelctl reads the list itself (a file, or standard input for "-") and
// the guard imports what arrives; its answer names the lines not applied.
TEST_F(ControlTest, ImportThroughSentrelctlAndListSaysWhichListBanned) {
  const std::string file = dir.file("drop.txt");
  {
    std::FILE* list = std::fopen(file.c_str(), "w");
    ASSERT_NE(list, nullptr);
    std::fputs("; DROP list\n192.0.2.1\n203.0.113.0/24 ; SBL1\nnot-an-address\n", list);
    std::fclose(list);
  }
  ASSERT_TRUE(registry.ban("198.51.100.9"));
  const program_result imported = ctl({"import", "drop", file});
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "imported drop: 2 entries, 2 added, 0 lifted, 0 kept, 0 skipped, 1 malformed\n"
            "line 4: 'not-an-address' is no address or prefix\n");
  const program_result listed = ctl({"list"});
  EXPECT_NE(listed.out.find("192.0.2.1 list drop\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("203.0.113.0/24 list drop\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("198.51.100.9 until 20"), std::string::npos) << listed.out;

  const program_result again = vekdor::testing::run_program(
      {SENTRELCTL_PATH, "--socket", socket_path, "import", "drop", "-"}, dir.path(),
      "203.0.113.0/24\n");
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.out.find("1 lifted, 1 kept"), std::string::npos) << again.out;
  EXPECT_FALSE(registry.is_banned("192.0.2.1"));

  const program_result missing = ctl({"import", "drop", dir.file("none.txt")});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("cannot read the list"), std::string::npos) << missing.err;
  EXPECT_EQ(ctl({"import", "drop"}).exit_status, 2);
}

// A list cut short (the client went away, or said a longer length) is not
// imported at all: a partial list would lift the bans of its missing lines.
TEST_F(ControlTest, ListThatDoesNotArriveWholeChangesNothing) {
  registry.import_list("drop", "192.0.2.1\n192.0.2.2\n");
  const std::size_t calls = firewall.calls().size();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string cut = "import drop 40\n192.0.2.2\n";
  ASSERT_EQ(::send(fd, cut.data(), cut.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cut.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  EXPECT_EQ(answer.rfind("error: the list did not arrive whole (10 of 40 bytes)", 0), 0u) << answer;
  EXPECT_TRUE(registry.is_banned("192.0.2.1"));
  EXPECT_EQ(firewall.calls().size(), calls);
}

TEST_F(ControlTest, ClientsThatGoAwayOrSendJunkAreHarmless) {
  raw("ban 192.0.2.1", true);              // no newline, then gone
  raw(std::string(100000, '\xff'), true);  // junk, then gone
  raw("\n\n\n", true);
  // Still answering, and nothing was banned.
  const std::string answer = raw("status\n");
  EXPECT_EQ(answer.rfind("ok\n", 0), 0u) << answer;
  EXPECT_TRUE(registry.bans().empty());
  EXPECT_TRUE(firewall.calls().empty());
}

// Even where the socket's mode would let another user connect, the peer's
// uid decides.
TEST_F(ControlTest, AnswersNoOtherUser) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
  // A copy the other user can run wherever the build tree is.
  const vekdor::testing::reachable_copy sentrelctl({SENTRELCTL_PATH});
  const program_result other = vekdor::testing::run_program(
      {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
       sentrelctl.program("sentrelctl"), "--socket", socket_path, "ban", "192.0.2.1"},
      "/");
  EXPECT_EQ(other.exit_status, 1) << other.err;
  EXPECT_EQ(other.err, "sentrelctl: not allowed\n");
  EXPECT_TRUE(registry.bans().empty());
  EXPECT_TRUE(firewall.calls().empty());
}

TEST(ControlSocket, RefusesToReplaceAFileThatIsNoSocket) {
  served_registry served;
  const vekdor::testing::temp_dir& dir = served.dir;
  vekdor::sentrel& registry = served.registry;
  vekdor::sshd_watch::watch_counters& counters = served.counters;
  vekdor::testing::write_file(dir.file("plain"), "keep me");
  EXPECT_THROW(vekdor::sshd_watch::control_server(dir.file("plain"), registry, counters, "normal"),
               std::system_error);
  EXPECT_EQ(vekdor::testing::read_file(dir.file("plain")), "keep me");
  EXPECT_THROW(
      vekdor::sshd_watch::control_server(dir.file("no/such/dir/s"), registry, counters, "normal"),
      std::system_error);
}

}  // namespace

namespace {

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(path);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// What `fd` says within `ms`, until it closes or the time is up.
std::string answer_within(int fd, int ms) {
  std::string answer;
  char buffer[4096];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, ms) > 0) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

}  // namespace

// One client that never reads a large answer, one that trickles its
// request, and one that only connects: none of them keeps another client
// from its answer. (The server answered one client at a time, sending
// without a timeout: the second client waited forever.)
TEST(ControlSocket, NoClientHoldsUpAnother) {
  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  // 20,000 stored bans: their list is far larger than a socket's buffer.
  std::string stored;
  for (int i = 0; i < 20000; ++i) {
    stored += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "-4102444800\n";
  }
  vekdor::testing::write_file(dir.file("bans.db"), stored);
  vekdor::options s;
  s.db_path = dir.file("bans.db");
  s.cut_connections = false;
  vekdor::sentrel registry(s);
  vekdor::sshd_watch::watch_counters counters;
  const std::string path = dir.file("sshd.sock");
  vekdor::sshd_watch::control_limits limits;
  limits.request_time_ms = 1000;
  limits.send_time_ms = 1000;
  std::optional<vekdor::sshd_watch::control_server> server;
  server.emplace(path, registry, counters, "normal", 30, limits);

  const int silent_reader = connect_to(path);
  ASSERT_EQ(::send(silent_reader, "list\n", 5, MSG_NOSIGNAL), 5);
  const int trickler = connect_to(path);
  ASSERT_EQ(::send(trickler, "sta", 3, MSG_NOSIGNAL), 3);
  const int idle = connect_to(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const int asking = connect_to(path);
  ASSERT_EQ(::send(asking, "status\n", 7, MSG_NOSIGNAL), 7);
  const std::string answer = answer_within(asking, 5000);
  EXPECT_NE(answer.find("banned_now 20000\n"), std::string::npos) << answer;

  // The trickler is cut off at the request deadline, whatever it sends.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::send(trickler, "t", 1, MSG_NOSIGNAL);
  }
  EXPECT_EQ(answer_within(trickler, 3000).rfind("error: no whole request in time", 0), 0u);
  EXPECT_EQ(answer_within(idle, 3000).rfind("error: no whole request in time", 0), 0u);
  // The reader that never read was dropped at the send timeout: its answer
  // ends short of the whole list.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string part = answer_within(silent_reader, 1000);
  EXPECT_EQ(part.rfind("ok\n", 0), 0u);
  EXPECT_LT(part.size(), std::size_t{20000} * 20);
  for (const int fd : {silent_reader, trickler, idle, asking}) {
    ::close(fd);
  }
  server.reset();  // returns although a client never read its answer
}

// A second server on a socket that a live one answers on refuses to start and
// leaves it alone; a server removes only the socket it made.
TEST(ControlSocket, TwoGuardsNeverShareOrRemoveEachOthersSocket) {
  served_registry served;
  const vekdor::testing::temp_dir& dir = served.dir;
  vekdor::sentrel& registry = served.registry;
  vekdor::sshd_watch::watch_counters& counters = served.counters;
  const std::string path = dir.file("sshd.sock");
  std::optional<vekdor::sshd_watch::control_server> first;
  first.emplace(path, registry, counters, "normal");
  EXPECT_NE(vekdor::sshd_watch::live_control_socket(path).find("another guard answers"),
            std::string::npos);
  try {
    vekdor::sshd_watch::control_server second(path, registry, counters, "normal");
    ADD_FAILURE() << "a second server took a live socket";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("another guard answers on the control socket " + path),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(::close(connect_to(path)), 0);  // the first one still answers

  // Someone else's socket made at the path meanwhile outlives the server.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = unix_address(path);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  first.reset();
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << "the server removed a socket it did not make";
  ::close(other);
  EXPECT_TRUE(vekdor::sshd_watch::live_control_socket(path).empty());  // stale now
}

// A ban that waits 32 s for its ufw command: sentrelctl waits as the guard's
// "wait" lines say, then prints what the guard did. (Its wait was a fixed
// 30 s: it said "no answer from the guard" while the ban went on.)
TEST(ControlSocket, SentrelctlWaitsForTheGuardsOwnAnswer) {
  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir latch;
  const std::string release = latch.file("release");
  vekdor::testing::write_file(latch.file("ufw"),
                              "#!/bin/sh\n"
                              "n=0\n"
                              "while [ ! -e \"" +
                                  release +
                                  "\" ] && [ $n -lt 1200 ]; do\n"
                                  "  sleep 0.05; n=$((n + 1))\n"
                                  "done\n"
                                  "exec \"" +
                                  firewall.bin_dir() + "/ufw\" \"$@\"\n");
  ASSERT_EQ(::chmod(latch.file("ufw").c_str(), 0755), 0);
  // Before any thread of the test starts.
  const std::string path_variable =
      latch.path() + ":" + std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  // The stand-in's destructor restores PATH.
  ::setenv("PATH", path_variable.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)

  vekdor::testing::temp_dir dir;
  vekdor::options s;
  s.db_path = dir.file("bans.db");
  s.cut_connections = false;
  s.command_deadline_seconds = 90;
  vekdor::sentrel registry(s);
  vekdor::sshd_watch::watch_counters counters;
  const std::string path = dir.file("sshd.sock");
  vekdor::sshd_watch::control_server server(path, registry, counters, "normal", 90);

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::seconds(32));
    vekdor::testing::write_file(release, "");
  });
  const program_result banned = vekdor::testing::run_program(
      {SENTRELCTL_PATH, "--socket", path, "ban", "192.0.2.44"}, dir.path());
  releaser.join();
  EXPECT_EQ(banned.exit_status, 0) << banned.err;
  EXPECT_EQ(banned.out.rfind("banned 192.0.2.44 until 20", 0), 0u) << banned.out;
  EXPECT_EQ(banned.err, "");

  const program_result again = vekdor::testing::run_program(
      {SENTRELCTL_PATH, "--socket", path, "ban", "192.0.2.44"}, dir.path());
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.out.rfind("banned already: 192.0.2.44 until 20", 0), 0u) << again.out;
  const program_result lifted = vekdor::testing::run_program(
      {SENTRELCTL_PATH, "--socket", path, "unban", "192.0.2.44"}, dir.path());
  EXPECT_EQ(lifted.out, "lifted the ban of 192.0.2.44\n");
  const program_result whitelisted = vekdor::testing::run_program(
      {SENTRELCTL_PATH, "--socket", path, "whitelist", "192.0.2.0/24"}, dir.path());
  EXPECT_EQ(whitelisted.out,
            "whitelisted 192.0.2.0/24 until the guard restarts (bans it has stay)\n");
}
