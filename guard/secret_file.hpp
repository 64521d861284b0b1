// Secrets kept in files of their own, off the command line and out of the
// configuration: the fleet's password.
#pragma once

#include <optional>
#include <string>

namespace vekdor::sshd_watch {

// The secret in `path`: the file's text up to its first line feed (one
// trailing "\r" dropped too), read once. Refused, with the reason in `why`,
// when the file is not a regular file (a symbolic link is followed to one),
// when its group or others have any access to it, when it belongs to
// neither this user nor root, when the secret is empty, or when the file is
// longer than 4096 bytes.
std::optional<std::string> read_secret_file(const std::string& path, std::string& why);

}  // namespace vekdor::sshd_watch
