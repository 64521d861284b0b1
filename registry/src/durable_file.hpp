// Crash-safe whole-file writes.
#pragma once

#include <string>
#include <string_view>

namespace vekdor::durable_file {

// How far a replace got.
enum class replaced {
  // `path` holds the new contents, and the rename is on disk.
  durably,
  // Nothing changed: no temporary file could be made, written, synced or
  // renamed. `path` holds the old contents (or is still missing); the
  // temporary file has been removed.
  not_at_all,
  // `path` holds the new contents, but the directory could not be synced:
  // a power cut before the next sync of that directory may bring the old
  // contents back. The temporary file is gone (it is `path` now).
  not_yet_durably,
};

// Replaces the file at `path` by `contents` so that `path` always holds
// either the old or the new contents, even across a crash or power cut: the
// bytes go to a new, exclusively created temporary file in the same
// directory (`path` and a random six-character suffix), which is synced,
// renamed over `path`, and the directory synced. The file keeps an existing
// file's permission bits, or gets `new_mode`. On failure errno tells the
// failed step's error. Not safe for concurrent writers of one path.
replaced replace(const std::string& path, std::string_view contents, unsigned new_mode);

// Writes all of `contents` to `fd`, retrying short writes and EINTR. False
// (errno set) when a write failed; part of `contents` may be written then.
bool write_all(int fd, std::string_view contents);

// The directory part of `path` ("." for a bare name).
std::string directory_of(const std::string& path);

// Makes a rename or a creation in `directory` durable. False (errno set) on
// failure.
bool sync_directory(const std::string& directory);

// Permission bits that a file created by open(..., 0666) would get under the
// process's umask; read without changing the umask.
unsigned default_mode();

}  // namespace vekdor::durable_file
