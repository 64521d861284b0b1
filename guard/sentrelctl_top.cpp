/*
 * Shows the guard's state as a text screen, once when output is no terminal, else again about
 * every second. run_top chooses; both ways fetch an answer with ask_top, over a new connection
 * each time, and give it to top_screen, which builds the rows without touching the terminal. In
 * the live view, signal handlers just set flags that live_view's loops test, and a full_screen
 * object holds the terminal's changed state. Its destructor restores the terminal, so leaving the
 * view has to go through live_view's return.
 */
#include "sentrelctl_top.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <system_error>

#include "receive.hpp"

namespace vekdor::sshd_watch {

namespace {

// How long one `top` request may take; the guard answers it from memory.
constexpr int answer_timeout_ms = 3000;
// The size used for plain output, for a terminal whose size cannot be read, and by top_screen for
// a width or height that is not positive.
constexpr int plain_width = 80;
constexpr int plain_height = 24;

// "59s", "12m05s", "3h07m", "2d04h".
std::string span(long long seconds) {
  // A ban whose expiry has just passed gives a negative span, shown as "0s".
  if (seconds < 0) {
    seconds = 0;
  }
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%llds", seconds);
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
  } else if (seconds < 86400) {
    // The remainder below an hour is turned into minutes: 11220 s is 3 hours and 420 s, so
    // "3h07m".
    std::snprintf(text, sizeof text, "%lldh%02lldm", seconds / 3600, seconds % 3600 / 60);
  } else {
    std::snprintf(text, sizeof text, "%lldd%02lldh", seconds / 86400, seconds % 86400 / 3600);
  }
  return text;
}

// `text` padded with spaces (or cut) to `width` columns.
std::string column(const std::string& text, std::size_t width) {
  std::string cell = text.substr(0, width);
  cell.resize(width, ' ');
  return cell;
}

// Pads on the left. Unlike column it does not cut, so a number too wide for its cell stays whole
// and widens the row.
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Asks the guard for `top`; the answer's lines after "ok", or why not.
bool ask_top(const std::string& socket_path, std::string& answer, std::string& problem) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave one byte of sun_path for the terminating null, which the copy below
  // includes.
  if (socket_path.size() >= sizeof address.sun_path) {
    problem = "socket path too long: " + socket_path;
    return false;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The message is built before the close below, which could overwrite errno.
    problem =
        "cannot reach the guard at " + socket_path + ": " + std::generic_category().message(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    return false;
  }
  const std::string request = "top\n";
  std::string text;
  // MSG_NOSIGNAL turns a connection closed by the guard into an error here instead of a SIGPIPE
  // that would end the program. If the request was not sent whole, no answer is awaited.
  bool complete = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
  // The guard marks the end of its answer by closing the connection. The timeout applies to each
  // piece, not to the whole answer.
  while (complete) {
    const received got = receive_within(fd, answer_timeout_ms, text);
    if (got == received::timed_out) {
      complete = false;
    } else if (got == received::end) {
      break;
    }
  }
  ::close(fd);
  if (text.rfind("ok\n", 0) == 0) {
    answer = text.substr(3);
    return true;
  }
  // Takes the text between the prefix and the line feed: "error: busy\n" gives "busy".
  if (text.rfind("error: ", 0) == 0) {
    problem = "the guard answered: " + text.substr(7, text.find('\n') - 7);
  } else {
    problem = complete ? "unexpected answer from the guard" : "no answer from the guard";
  }
  return false;
}

// The number of the signal that asked the view to stop, 0 while none has; live_view makes its exit
// status from it. volatile sig_atomic_t is a type a handler may safely store to.
volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t resized = 0;

extern "C" void on_stop(int signal_number) { stop_signal = signal_number; }
extern "C" void on_resize(int) { resized = 1; }

// The terminal's size, or 80x24 when it cannot be read.
void terminal_size(int& width, int& height) {
  // The fallback is set first and replaced only by a size with both sides above zero, since a
  // terminal may report 0 for a size it does not know.
  winsize size{};
  width = plain_width;
  height = plain_height;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    width = size.ws_col;
    height = size.ws_row;
  }
}

// One write may take just part of the text, so the loop goes on from `at`. An error drops the
// rest.
void write_all(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    at += static_cast<std::size_t>(written);
  }
}

// Puts the terminal in the state the view needs (keys one at a time, no
// echo, the alternate screen, no cursor) and back as it was when it ends.
class full_screen {
 public:
  full_screen() {
    // Fails when standard input is no terminal; its settings are then left alone here and in the
    // destructor.
    have_terminal_input = ::tcgetattr(STDIN_FILENO, &before) == 0;
    if (have_terminal_input) {
      termios keys = before;
      // ISIG stays as it was, so Ctrl-C can still raise SIGINT and end the view through on_stop.
      keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      // With both at zero, a read returns at once even when no key is waiting.
      keys.c_cc[VMIN] = 0;
      keys.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &keys);
    }
    write_all("\x1b[?1049h\x1b[?25l");
  }
  ~full_screen() {
    write_all("\x1b[?25h\x1b[?1049l");
    if (have_terminal_input) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
    }
  }
  // A copy would restore the terminal a second time, perhaps while the view still runs.
  full_screen(const full_screen&) = delete;
  full_screen& operator=(const full_screen&) = delete;

 private:
  termios before{};
  bool have_terminal_input = false;
};

int live_view(const std::string& socket_path) {
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  sigemptyset(&stop.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::sigaction(signal_number, &stop, nullptr);
  }
  struct sigaction resize {};
  resize.sa_handler = on_resize;
  sigemptyset(&resize.sa_mask);
  ::sigaction(SIGWINCH, &resize, nullptr);

  // Made after the handlers are in place: a stop signal from here on ends the loop and lets the
  // destructor run, rather than killing the process with the terminal still changed.
  const full_screen screen;
  bool quit = false;
  while (!quit && stop_signal == 0) {
    std::string answer;
    std::string problem;
    // The result is not tested because `problem` carries it: top_screen shows the reason above its
    // placeholders, and the next round asks again.
    ask_top(socket_path, answer, problem);
    int width = 0;
    int height = 0;
    terminal_size(width, height);
    // Each frame is drawn over the last from the top left corner, without clearing first, which
    // would flicker. "\x1b[K" wipes what an older, longer row left behind, and "\x1b[J" the rows
    // below. The last row gets no line feed, as that would scroll a full screen.
    std::string frame = "\x1b[H";
    const std::vector<std::string> lines = top_screen(answer, width, height, problem);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      frame += lines[i] + "\x1b[K" + (i + 1 < lines.size() ? "\r\n" : "");
    }
    frame += "\x1b[J";
    write_all(frame);
    // A second until the next frame, unless a key, a resize or a signal
    // comes first.
    const long long until = static_cast<long long>(std::time(nullptr)) + 1;
    resized = 0;
    while (!quit && stop_signal == 0 && resized == 0) {
      // Worked out anew after each key, so pressing other keys does not keep putting off the next
      // frame.
      const long long left_ms = (until - static_cast<long long>(std::time(nullptr))) * 1000;
      pollfd keys{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&keys, 1, left_ms > 0 ? static_cast<int>(left_ms) : 0);
      // A signal interrupted the wait; the loop's condition looks at the flags before waiting
      // again.
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        break;
      }
      char key = 0;
      const ssize_t got = ::read(STDIN_FILENO, &key, 1);
      // poll reports a closed input as readable at once, so without the pause below the view would
      // redraw and ask the guard in a tight loop.
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // Standard input is closed: nothing can quit the view but a signal.
        ::poll(nullptr, 0, static_cast<int>(left_ms > 0 ? left_ms : 0));
        break;
      }
      quit = got == 1 && (key == 'q' || key == 'Q');
    }
  }
  // A stop by signal follows the shell's convention: SIGINT, number 2, gives 130.
  return quit ? 0 : 128 + static_cast<int>(stop_signal);
}

}  // namespace

std::vector<std::string> top_screen(const std::string& answer, int width, int height,
                                    const std::string& problem) {
  // This host's clock stands in until the answer's "now" replaces it, so that times left are
  // measured on the guard's clock.
  long long now = static_cast<long long>(std::time(nullptr));
  long long uptime = -1;
  std::string banned = "-";
  std::string failures = "-";
  std::string bans_a_minute = "-";
  std::string fleet;
  std::vector<std::string> peers;
  std::vector<std::string> bans;
  std::vector<std::pair<std::string, std::string>> busy4;
  std::vector<std::pair<std::string, std::string>> busy6;

  // Each line of the answer is "KEY VALUE..."; unknown keys are skipped, so
  // a newer guard's additions do not break an older view.
  std::istringstream lines(answer);
  std::string line;
  // Rows wait here beside their expiry until the whole answer is read, because a "now" line may
  // come after the bans.
  std::vector<std::pair<std::string, long long>> ban_rows;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    // For a line without a space, find gives npos and the whole line is the key, with an empty
    // rest.
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::istringstream words(rest);
    if (key == "now") {
      words >> now;
    } else if (key == "uptime_seconds") {
      words >> uptime;
    } else if (key == "banned_now") {
      banned = rest;
    } else if (key == "failures_last_minute") {
      failures = rest;
    } else if (key == "bans_last_minute") {
      bans_a_minute = rest;
    } else if (key == "fleet") {
      fleet = rest;
    } else if (key == "peer") {
      peers.push_back(rest);
    } else if (key == "ban") {
      std::string address;
      long long expires = 0;
      std::string reason;
      std::string origin;
      // Words missing at the end leave their strings empty, and column still fills the cells, so
      // the time left stays under its heading.
      words >> address >> expires >> reason >> origin;
      ban_rows.emplace_back(column(address, 40) + column(reason, 12) + column(origin, 10), expires);
    } else if (key == "busy") {
      // A colon marks an IPv6 prefix, which goes to the right-hand table; others go to the left.
      // The count is only shown, so it stays text.
      std::string prefix;
      std::string count;
      words >> prefix >> count;
      (prefix.find(':') == std::string::npos ? busy4 : busy6).emplace_back(prefix, count);
    }
  }
  bans.reserve(ban_rows.size());
  for (const auto& [row, expires] : ban_rows) {
    // With 725 seconds left, span gives "12m05s" and right puts four spaces before it.
    bans.push_back(row + right(span(expires - now), 10));
  }

  std::vector<std::string> screen;
  std::tm parts{};
  const std::time_t clock = static_cast<std::time_t>(now);
  gmtime_r(&clock, &parts);
  char when[32];
  std::strftime(when, sizeof when, "%H:%M:%S UTC", &parts);
  std::string title = std::string("sentrel top   ") + when;
  if (uptime >= 0) {
    title += "   guard up " + span(uptime);
  }
  screen.push_back(column(title, 70) + "q: quit");
  if (!problem.empty()) {
    screen.push_back("! " + problem);
  }
  screen.push_back("Bans in force " + banned + "    failures a minute " + failures +
                   "    bans a minute " + bans_a_minute);
  screen.push_back("Fleet: " + (fleet.empty() ? std::string("none") : fleet));
  // Three peers at most, so that a large fleet does not push the tables off a short screen.
  for (std::size_t i = 0; i < peers.size() && i < 3; ++i) {
    screen.push_back("  peer " + peers[i]);
  }
  screen.emplace_back();
  screen.push_back(column("LATEST BANS", 40) + column("REASON", 12) + column("ORIGIN", 10) +
                   right("EXPIRES IN", 10));
  if (bans.empty()) {
    screen.emplace_back("  (none)");
  }
  screen.insert(screen.end(), bans.begin(), bans.end());
  screen.emplace_back();
  screen.push_back(column("MOST ACTIVE /24 (10 MIN)", 26) + right("FAILURES", 10) + "   " +
                   column("MOST ACTIVE /64 (10 MIN)", 28) + right("FAILURES", 10));
  // Runs to the end of the longer table. Where the left one has run out, 36 spaces (26 + 10) keep
  // the right one under its heading.
  for (std::size_t i = 0; i < busy4.size() || i < busy6.size(); ++i) {
    std::string row;
    row += i < busy4.size() ? column(busy4[i].first, 26) + right(busy4[i].second, 10)
                            : std::string(36, ' ');
    if (i < busy6.size()) {
      row += "   " + column(busy6[i].first, 28) + right(busy6[i].second, 10);
    }
    screen.push_back(row);
  }
  if (busy4.empty() && busy6.empty()) {
    screen.emplace_back("  (no failures)");
  }

  // Fit the terminal: cut long lines, drop what does not fit below.
  const auto columns = static_cast<std::size_t>(width > 0 ? width : plain_width);
  const auto rows = static_cast<std::size_t>(height > 0 ? height : plain_height);
  // Rows are lost from the bottom, so their order above is also their priority. The test matters:
  // resize on a shorter screen would add empty rows.
  if (screen.size() > rows) {
    screen.resize(rows);
  }
  // Padding goes before the length is tested, so a row that is too wide only by its trailing
  // spaces loses no text.
  for (std::string& row : screen) {
    while (!row.empty() && row.back() == ' ') {
      row.pop_back();
    }
    if (row.size() > columns) {
      row.resize(columns);
    }
  }
  return screen;
}

int run_top(const std::string& socket_path) {
  if (::isatty(STDOUT_FILENO) == 1) {
    return live_view(socket_path);
  }
  std::string answer;
  std::string problem;
  // A failure goes to standard error with status 1, leaving standard output empty for whatever
  // reads it.
  if (!ask_top(socket_path, answer, problem)) {
    std::cerr << "sentrelctl: " << problem << '\n';
    return 1;
  }
  for (const std::string& row : top_screen(answer, plain_width, plain_height, "")) {
    std::cout << row << '\n';
  }
  return 0;
}

}  // namespace vekdor::sshd_watch
