// The journal source, through libsystemd's sd-journal; without libsystemd
// the build keeps a stub that says so.
#include "log_source.hpp"

#ifdef SENTREL_HAVE_SD_JOURNAL

#include <poll.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/durable_file.hpp"
#include "stop_signal.hpp"

namespace vekdor::sshd_watch {

namespace {

// The units whose entries are sshd's. journald sets _SYSTEMD_UNIT itself
// from the sender's control group, so a local user cannot forge it (unlike
// SYSLOG_IDENTIFIER, which `logger -t sshd` sets).
constexpr const char* sshd_units[] = {"_SYSTEMD_UNIT=ssh.service", "_SYSTEMD_UNIT=sshd.service"};

// Entries handled between two writes of the cursor file.
constexpr int batch_entries = 1000;

// Longest wait for new entries before looking again.
constexpr int wait_ms = 1000;

struct journal_closer {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};

std::string failure(const char* what, int negative_errno) {
  return std::string("journal: ") + what + ": " + std::generic_category().message(-negative_errno);
}

std::string read_cursor(const std::string& path) {
  std::ifstream file(path);
  std::string cursor;
  std::getline(file, cursor);
  return cursor;
}

// Writes the cursor of the current entry to `path`, atomically.
void keep_cursor(sd_journal* journal, const std::string& path) {
  char* cursor = nullptr;
  if (path.empty() || sd_journal_get_cursor(journal, &cursor) < 0) {
    return;
  }
  const std::string text = std::string(cursor) + '\n';
  std::free(cursor);  // NOLINT(cppcoreguidelines-no-malloc): sd-journal's allocation
  durable_file::replace(path, text, 0644);
}

}  // namespace

bool has_journal_support() { return true; }

std::string read_journal(const std::string& directory, const std::string& cursor_file, bool follow,
                         bool from_start, int stop_fd, watcher& guard) {
  sd_journal* opened = nullptr;
  const int result = directory.empty() ? sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY)
                                       : sd_journal_open_directory(&opened, directory.c_str(), 0);
  if (result < 0) {
    return failure("cannot open", result);
  }
  const std::unique_ptr<sd_journal, journal_closer> journal(opened);
  for (const char* unit : sshd_units) {
    if (const int r = sd_journal_add_match(journal.get(), unit, 0); r < 0) {
      return failure("cannot filter", r);
    }
  }

  const std::string cursor = cursor_file.empty() ? "" : read_cursor(cursor_file);
  // After a seek to the cursor, the first entry read is the one it names
  // (handled before the restart) unless that entry is gone.
  bool at_cursor = false;
  if (!cursor.empty() && sd_journal_seek_cursor(journal.get(), cursor.c_str()) >= 0) {
    at_cursor = true;
  } else if (from_start) {
    sd_journal_seek_head(journal.get());
  } else {
    // Stand on the last entry, so that the next one read is the first new one.
    sd_journal_seek_tail(journal.get());
    sd_journal_previous(journal.get());
  }

  for (;;) {
    int handled = 0;
    int step = 0;
    while (handled < batch_entries && (step = sd_journal_next(journal.get())) > 0) {
      ++handled;
      if (at_cursor) {
        at_cursor = false;
        if (sd_journal_test_cursor(journal.get(), cursor.c_str()) > 0) {
          continue;
        }
      }
      const void* data = nullptr;
      std::size_t length = 0;
      if (sd_journal_get_data(journal.get(), "MESSAGE", &data, &length) >= 0) {
        std::string_view field(static_cast<const char*>(data), length);
        field.remove_prefix(field.find('=') + 1);
        if (field.size() > longest_line) {
          guard.overlong_line();
        } else {
          guard.line(field);
        }
      }
    }
    guard.hand_over();
    if (step < 0) {
      return failure("cannot read", step);
    }
    if (handled > 0) {
      keep_cursor(journal.get(), cursor_file);
    }
    if (handled == batch_entries) {
      continue;
    }
    if (!follow || stop_requested(stop_fd)) {
      return "";
    }
    // Wait for new entries or a stop, whichever comes first.
    const int fd = sd_journal_get_fd(journal.get());
    if (fd < 0) {
      return failure("cannot wait", fd);
    }
    const int events = sd_journal_get_events(journal.get());
    pollfd ready[2] = {{fd, static_cast<short>(events), 0}, {stop_fd, POLLIN, 0}};
    if (::poll(ready, 2, wait_ms) > 0 && (ready[1].revents & POLLIN) != 0) {
      return "";
    }
    sd_journal_process(journal.get());
  }
}

}  // namespace vekdor::sshd_watch

#else

namespace vekdor::sshd_watch {

bool has_journal_support() { return false; }

std::string read_journal(const std::string&, const std::string&, bool, bool, int, watcher&) {
  return "this build reads no journal (it was made without libsystemd)";
}

}  // namespace vekdor::sshd_watch

#endif
