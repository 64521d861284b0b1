// Crash-safe whole-file writes: the one writer of every file the library,
// the guard and the fleet replace whole (the store's rewrite, the repeat
// history, the fleet's ledger, the guard's metrics and journal cursor).
#pragma once

#include <string>
#include <string_view>

namespace vekdor::durable_file {

// How far a replace got.
enum class replaced {
  // `path` holds the new contents, and the rename is on disk.
  durably,
  // Nothing changed: no temporary file could be made, written, synced or
  // renamed, or `path` is a symbolic link. `path` holds the old contents (or
  // is still missing); the temporary file has been removed.
  not_at_all,
  // `path` holds the new contents, but the directory could not be synced:
  // a power cut before the next sync of that directory may bring the old
  // contents back. The temporary file is gone (it is `path` now).
  not_yet_durably,
};

// Replaces the file at `path` by `contents` so that `path` always holds
// either the old or the new contents, even across a crash or power cut: the
// bytes go to a new temporary file in the same directory, which is synced,
// renamed over `path`, and the directory synced; on any failure the
// temporary file is removed.
//
// Safe in a directory that others may write (a textfile collector's folder,
// for example): the temporary file's name is `path`, a dot and six random
// letters or digits, created with O_CREAT|O_EXCL|O_NOFOLLOW, so a file or a
// symbolic link planted at any name is never opened, let alone written; a
// `path` that is a symbolic link is refused (errno ELOOP), never followed,
// never replaced.
//
// The new file gets the permission bits of the file it replaces when that
// is a regular file of this process's effective user (so an administrator's
// chmod stays), and `mode` otherwise; set-user-ID, set-group-ID and sticky
// bits are never copied. The umask does not apply. On failure errno tells
// the failed step's error. Not safe for concurrent writers of one path.
replaced replace(const std::string& path, std::string_view contents, unsigned mode);

// Writes all of `contents` to `fd`, retrying short writes and EINTR. False
// (errno set) when a write failed; part of `contents` may be written then.
bool write_all(int fd, std::string_view contents);

// `path` made absolute against the working directory of now, so that a later
// chdir changes nothing; `path` as it is when it is absolute or empty, or
// when the working directory is unknown.
std::string absolute_path(const std::string& path);

// The directory part of `path` ("." for a bare name).
std::string directory_of(const std::string& path);

// Makes a rename or a creation in `directory` durable. False (errno set) on
// failure.
bool sync_directory(const std::string& directory);

// Permission bits that a file created by open(..., 0666) would get under the
// process's umask; read without changing the umask.
unsigned default_mode();

}  // namespace vekdor::durable_file
