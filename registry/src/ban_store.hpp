// The registry's files: the ban store, its lock, and the repeat offenders'
// history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/diagnostics.hpp"
#include "common/unique_fd.hpp"
#include "repeat_policy.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor {

// Owns the store file of one registry for the registry's lifetime.
//
// Files, beside the store PATH:
//   PATH          the bans, one line each (store_format.hpp)
//   PATH.lock     an empty file this store holds an exclusive flock on; a
//                 stable name to lock, since every rewrite replaces PATH's
//                 inode
//   PATH.history  the repeat offenders, only while escalation is on
//
// Not thread-safe: the registry calls it with ban_lock held.
class ban_store {
 public:
  // Makes `path` absolute against the working directory of now, so a later
  // chdir of the process changes nothing, and takes the lock. With
  // `repeat`.escalates(), loads the history too (a torn last line of it is
  // dropped as the store's is). `repeat`.ban_minutes is the default length
  // of a ban: a stored ban of that length keeps the store's first line form.
  // Throws std::system_error naming the file and the error when the lock
  // file cannot be opened, when another store holds the lock (EWOULDBLOCK),
  // or when the history cannot be read; std::invalid_argument for an empty
  // path or a malformed history line. The one note it may print (a torn
  // last line dropped) goes to `diagnostics` (detail::tell).
  ban_store(const std::string& path, const repeat_policy& repeat,
            detail::line_sink diagnostics = {});

  ban_store(const ban_store&) = delete;
  ban_store& operator=(const ban_store&) = delete;

  // The absolute store path.
  const std::string& path() const { return path_; }

  // The stored bans, in file order. A missing store (ENOENT) is an empty
  // list. A last line with no line feed counts when it parses; one that does
  // not (an append cut short) is dropped with one diagnostic line. When the
  // file did not end in a line feed it is rewritten from the list at once,
  // so that appends start on a line of their own.
  // Throws std::system_error naming the file and the error when the store
  // exists but cannot be opened, read or (as just said) rewritten;
  // std::invalid_argument or std::out_of_range ("stol") for any other
  // malformed line, leaving the file untouched.
  std::vector<_ban> load();

  // Stores `all`[first_new...], the newest bans of the list `all`, as
  // appended lines: one write and one fdatasync. When an earlier write failed
  // and the file lacks part of the list, writes all of `all` by rewrite()
  // instead. Returns whether the file now holds `all` durably. On false the
  // file holds a whole earlier state (a cut-short append is cut back off, or
  // is dropped at the next load as torn) and the next call rewrites.
  bool append(const std::vector<_ban>& all, std::size_t first_new);

  // Replaces the file by the lines of `all` through a temporary file, fsync,
  // rename and a sync of the directory (durable_file::replace). Returns
  // whether that all succeeded. On false the file holds either the old list
  // or `all` (the rename done, the directory's sync not), and the next
  // append() rewrites again.
  bool rewrite(const std::vector<_ban>& all);

  // How long a ban of `address` made at `now` lasts, in seconds: the
  // default length, or with escalation on, the next length of the address's
  // series (a new series when its last ban ended more than the window
  // before `now`). `address` is the canonical text (canonical_ip).
  std::int64_t ban_seconds_for(const std::string& address, std::time_t now) const;

  // Records a ban of `address` that ends at `expires_at` as the next of its
  // series, as ban_seconds_for(address, banned_at) counted it, and appends
  // that to the history (one write, one fdatasync). Does nothing and returns
  // true while escalation is off. Returns false when the history could not
  // be written; the record stands in memory and goes to the file with the
  // next successful write.
  bool record(const std::string& address, std::time_t banned_at, std::time_t expires_at);

 private:
  // One address's series: how many bans it has had and when the last ends.
  struct series {
    std::uint64_t count = 0;
    std::time_t expires_at = 0;
  };

  // The series a ban at `now` continues, or nullptr for a new one.
  const series* continued_series(const std::string& address, std::time_t now) const;
  void load_history();
  bool rewrite_history();

  const std::string path_;
  const std::string history_path_;
  const repeat_policy repeat_;
  const std::int64_t default_seconds_;
  const detail::line_sink diagnostics_;
  const unsigned new_mode_;  // permission bits of a file created anew
  detail::unique_fd lock_;

  bool behind_ = false;  // the file lacks part of the list
  // The text of the last write, kept so that a rewrite of a large list
  // writes into memory already in place: a fresh buffer's page faults alone
  // took the rewrite past its goal (within 1.5x of the bare system calls
  // writing the same bytes) at 100,000 entries.
  std::string buffer_;

  std::unordered_map<std::string, series> history_;
  std::size_t history_lines_ = 0;  // lines in the history file
  bool history_behind_ = false;
};

}  // namespace vekdor
