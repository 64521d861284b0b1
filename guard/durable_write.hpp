// Small state files (the journal cursor, the metrics) replaced whole.
#pragma once

#include <string>

namespace vekdor::sshd_watch {

// Replaces the file at `path` with `contents` through a temporary file in
// the same folder, an fsync and a rename, so that a reader sees the old
// contents or the new ones, never a part. Returns false (and leaves the old
// file) when a step failed. The new file has mode 0644, whatever the umask.
bool write_file_atomically(const std::string& path, const std::string& contents);

}  // namespace vekdor::sshd_watch
