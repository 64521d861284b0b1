// Crash-safe whole-file writes.
#pragma once

#include <string>
#include <string_view>

namespace vekdor::durable_file {

// Replaces the file at `path` by `contents` so that `path` always holds
// either the old or the new contents, even across a crash or power cut: the
// bytes go to a new, exclusively created temporary file in the same
// directory, which is synced, renamed over `path`, and the directory synced.
// The file keeps an existing file's permission bits, or gets `new_mode`.
// Returns false when any step failed; the temporary file is removed then and
// the old file is left whole. Not safe for concurrent writers of one path.
bool replace(const std::string& path, std::string_view contents, unsigned new_mode);

// Permission bits that a file created by open(..., 0666) would get under the
// process's umask; read without changing the umask.
unsigned default_mode();

}  // namespace vekdor::durable_file
