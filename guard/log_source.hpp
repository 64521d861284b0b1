// Where the guard's log lines come from: standard input, a followed file or
// the systemd journal. Each reads until its input ends (or, following, until
// a stop signal) and hands every line to the watcher.
#pragma once

#include <string>

#include "watcher.hpp"

namespace vekdor::sshd_watch {

// Reads `fd` to its end. A last line without '\n' counts too. Returns when
// the input ends or `stop_fd` becomes readable.
void read_stream(int fd, int stop_fd, watcher& guard);

// Follows the file at `path` as `tail -F` does: starts at its end (or, with
// `from_start`, at its beginning), reads lines as they are appended, and
// when the file is replaced (rotation: a new inode at the path) or cut short
// (truncation) reads the new contents from their beginning, after the old
// file's last lines. A missing file is waited for. It wakes when inotify
// reports a change in the file's folder (and looks again every 2 s in any
// case, or every 200 ms where inotify cannot be had). With `follow` false,
// reads what is there and returns. Returns "" at a stop signal, or why the
// file cannot be read at the start.
std::string follow_file(const std::string& path, bool follow, bool from_start, int stop_fd,
                        watcher& guard);

// Whether this build reads the journal.
bool has_journal_support();

// Reads sshd's entries (the units ssh.service and sshd.service) from the
// systemd journal, or from the journal files in `directory` when it is not
// empty, and hands each MESSAGE to the watcher. With `cursor_file`, starts
// after the entry it names and keeps it up to date (written atomically after
// each batch, once the watcher has carried out what the batch handed over),
// so that a restart misses no entry, and counts none again unless the guard
// died before its failures were carried out; without one, or before the first run, starts at the
// journal's end (or, with `from_start`, its beginning). With `follow` false,
// reads what is there and returns. Returns "" at the end, or why the journal
// cannot be read.
std::string read_journal(const std::string& directory, const std::string& cursor_file, bool follow,
                         bool from_start, int stop_fd, watcher& guard);

}  // namespace vekdor::sshd_watch
