#include "ban_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/durable_file.hpp"
#include "line_reader.hpp"
#include "store_format.hpp"

namespace vekdor {

namespace {

constexpr int lock_attempts = 100;  // 10 ms apart

std::system_error file_error(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), "sentrel: " + what);
}

std::string absolute(const std::string& path) {
  if (path.empty()) {
    throw std::invalid_argument("sentrel: the store path is empty");
  }
  std::string made = durable_file::absolute_path(path);
  if (made.front() != '/') {
    throw file_error(errno, "cannot make the store path " + path +
                                " absolute: the working directory is unknown");
  }
  return made;
}

// Opens `path` for appending, never through a symbolic link (as
// durable_file::replace never writes through one); creates it with `mode`
// when missing, and then sets `created`.
detail::unique_fd open_for_append(const std::string& path, unsigned mode, bool& created) {
  detail::unique_fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  created = false;
  if (!file.valid() && errno == ENOENT) {
    file = detail::unique_fd(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    created = file.valid();
  }
  return file;
}

// Writes `text` at the end of `file` (opened by open_for_append) and syncs
// its data, and the directory of `path` when the file was just created. On a
// failed write, cuts the file back to its old length where it can.
bool append_durably(const detail::unique_fd& file, bool created, const std::string& path,
                    std::string_view text) {
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) {
    return false;
  }
  if (!durable_file::write_all(file.get(), text)) {
    const int error = errno;
    if (::ftruncate(file.get(), before.st_size) == 0) {
      ::fdatasync(file.get());
    }
    errno = error;
    return false;
  }
  return ::fdatasync(file.get()) == 0 &&
         (!created || durable_file::sync_directory(durable_file::directory_of(path)));
}

// Reads the lines of `path` through `parse`, dropping a torn last line with
// a note to `diagnostics`. Returns false when the file is missing. Sets
// `unterminated` when the file does not end in a line feed.
template <typename Parse>
bool read_lines(const std::string& path, const char* what, Parse parse, bool& unterminated,
                const detail::line_sink& diagnostics) {
  line_reader file(path);
  unterminated = false;
  if (!file.is_open()) {
    if (file.open_error() == ENOENT) {
      return false;
    }
    throw file_error(file.open_error(), std::string("cannot open the ") + what + " " + path);
  }
  try {
    for (std::string_view line; file.next(line);) {
      if (!file.line_unterminated()) {
        parse(line, file.size());
        continue;
      }
      unterminated = true;
      try {
        parse(line, file.size());
      } catch (const std::logic_error&) {  // invalid_argument, out_of_range
        detail::tell(diagnostics, "sentrel: dropped the torn last line of " + path + " (" +
                                      std::to_string(line.size()) +
                                      " bytes without a line feed, from a write that did not "
                                      "finish)");
      }
    }
  } catch (const std::system_error& error) {
    throw file_error(error.code().value(), std::string("cannot read the ") + what + " " + path);
  }
  return true;
}

}  // namespace

ban_store::ban_store(const std::string& path, const repeat_policy& repeat,
                     detail::line_sink diagnostics)
    : path_(absolute(path)),
      history_path_(path_ + ".history"),
      repeat_(repeat),
      default_seconds_(std::int64_t{repeat.ban_minutes} * 60),
      diagnostics_(std::move(diagnostics)),
      new_mode_(durable_file::default_mode()) {
  const std::string lock_path = path_ + ".lock";
  // Owner only: anyone who can open the file can take the lock. Read-only,
  // so the lock holds no file system busy; never through a symbolic link.
  lock_ = detail::unique_fd(
      ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_.valid()) {
    throw file_error(errno, "cannot open the store's lock file " + lock_path);
  }
  // A process forked meanwhile shares the lock of a registry just destroyed
  // until it execs, which takes milliseconds: wait that long, no longer.
  for (int attempt = 0; ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0; ++attempt) {
    if (errno != EINTR && (errno != EWOULDBLOCK || attempt == lock_attempts)) {
      throw file_error(errno, "the store " + path_ + " is in use by another registry (" +
                                  lock_path + " is locked)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Its writes never go through a link (durable_file::replace refuses one,
  // and appends open with O_NOFOLLOW): say so now, not at the first write.
  for (const std::string& file : {path_, history_path_}) {
    struct stat link {};
    if (::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      throw file_error(ELOOP, file +
                                  " is a symbolic link, which the registry never writes "
                                  "through: point db_path at the file itself");
    }
  }
  if (repeat_.escalates()) {
    load_history();
  }
}

std::vector<_ban> ban_store::load() {
  std::vector<_ban> loaded;
  bool unterminated = false;
  read_lines(
      path_, "store",
      [&](std::string_view line, std::size_t file_size) {
        if (loaded.capacity() == 0) {
          // Store lines are hardly ever shorter than 10 bytes
          // ("1.2.3.4-5\n"), so this makes room for all of them at once
          // instead of growing the list by doubling. Capacity beyond the
          // real count is never touched, so it costs no memory, and later
          // bans grow into it; a file of shorter lines still loads.
          loaded.reserve(file_size / 10 + 1);
        }
        loaded.push_back(store::parse_line(line, default_seconds_));
      },
      unterminated, diagnostics_);
  if (unterminated && !rewrite(loaded)) {
    throw file_error(errno, "cannot rewrite the store " + path_ +
                                " to end its last line, which has no line feed");
  }
  return loaded;
}

bool ban_store::append(const std::vector<_ban>& all, std::size_t first_new) {
  if (behind_) {
    return rewrite(all);
  }
  if (first_new >= all.size()) {
    return true;
  }
  // Opened for each append, not kept: a kept descriptor would keep writing
  // to a file that something else has renamed over the store, and would
  // hold the file system busy (it could not be remounted read-only).
  bool created = false;
  const detail::unique_fd file = open_for_append(path_, new_mode_, created);
  const std::string_view text = store::write_contents(all, default_seconds_, buffer_, first_new);
  if (!file.valid() || !append_durably(file, created, path_, text)) {
    behind_ = true;
    return false;
  }
  return true;
}

bool ban_store::rewrite(const std::vector<_ban>& all) {
  const durable_file::replaced result = durable_file::replace(
      path_, store::write_contents(all, default_seconds_, buffer_), new_mode_);
  behind_ = result != durable_file::replaced::durably;
  return !behind_;
}

const ban_store::series* ban_store::continued_series(const std::string& address,
                                                     std::time_t now) const {
  const auto found = history_.find(address);
  if (found == history_.end() ||
      now > store::saturating_add(found->second.expires_at, repeat_.window_seconds())) {
    return nullptr;
  }
  return &found->second;
}

std::int64_t ban_store::ban_seconds_for(const std::string& address, std::time_t now) const {
  if (!repeat_.escalates()) {
    return default_seconds_;
  }
  const series* previous = continued_series(address, now);
  return repeat_.ban_seconds(previous == nullptr ? 1 : previous->count + 1);
}

bool ban_store::record(const std::string& address, std::time_t banned_at, std::time_t expires_at) {
  if (!repeat_.escalates()) {
    return true;
  }
  const series* previous = continued_series(address, banned_at);
  series next{1, expires_at};
  if (previous != nullptr) {
    next.count = previous->count + 1;
    next.expires_at = std::max(previous->expires_at, expires_at);
  }
  history_[address] = next;

  // The file gets one line per record and is compacted once it holds about
  // twice the live entries, so a record costs constant work on average.
  if (history_behind_ || history_lines_ >= 2 * history_.size() + 64) {
    return rewrite_history();
  }
  bool created = false;
  const detail::unique_fd file = open_for_append(history_path_, new_mode_, created);
  buffer_.clear();
  store::append_history_line(buffer_, {address, next.count, next.expires_at});
  if (!file.valid() || !append_durably(file, created, history_path_, buffer_)) {
    history_behind_ = true;
    return false;
  }
  ++history_lines_;
  return true;
}

void ban_store::load_history() {
  bool unterminated = false;
  std::size_t line_number = 0;
  const bool found = read_lines(
      history_path_, "repeat history",
      [&](std::string_view line, std::size_t) {
        ++line_number;
        store::history_line entry;
        try {
          entry = store::parse_history_line(line);
        } catch (const std::invalid_argument& error) {
          throw std::invalid_argument("sentrel: line " + std::to_string(line_number) + " of " +
                                      history_path_ + ": " + error.what());
        }
        history_[entry.address] = series{entry.count, entry.expires_at};  // the last line counts
      },
      unterminated, diagnostics_);
  history_lines_ = line_number;
  if (found && (unterminated || history_lines_ > history_.size()) && !rewrite_history()) {
    throw file_error(errno, "cannot rewrite the repeat history " + history_path_);
  }
}

bool ban_store::rewrite_history() {
  // Series whose window has run out begin anew anyway: leave them out.
  const std::time_t now = std::time(nullptr);
  std::string text;
  for (auto entry = history_.begin(); entry != history_.end();) {
    if (now > store::saturating_add(entry->second.expires_at, repeat_.window_seconds())) {
      entry = history_.erase(entry);
      continue;
    }
    store::append_history_line(text, {entry->first, entry->second.count, entry->second.expires_at});
    ++entry;
  }
  const durable_file::replaced result = durable_file::replace(history_path_, text, new_mode_);
  if (result != durable_file::replaced::not_at_all) {
    history_lines_ = history_.size();
  }
  history_behind_ = result != durable_file::replaced::durably;
  return !history_behind_;
}

}  // namespace vekdor
