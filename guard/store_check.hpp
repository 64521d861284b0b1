// Whether the ban store can be used, checked before the registry starts.
#pragma once

#include <string>

namespace vekdor::sshd_watch {

// Why the store at `path` cannot be read and written, or "" when it can:
// the file is readable and writable, or it does not exist yet and its folder
// exists and is writable. The registry would take an unreadable store for an
// empty one, or keep bans it cannot store; the daemon refuses to start
// instead.
std::string unusable_store(const std::string& path);

}  // namespace vekdor::sshd_watch
