#pragma once

#include <functional>
#include <string>

namespace vekdor::sshd_watch {

// Takes one setting of a configuration file: its key and value, both trimmed
// of blanks (the value may be empty). Returns false and says why in `error`
// to stop the reading there.
using config_setting =
    std::function<bool(const std::string& key, const std::string& value, std::string& error)>;

// Reads the "key = value" lines of the file `path` in order and hands each
// to `apply`; blank lines and lines whose first character other than a blank
// is '#' are skipped, as is a carriage return at a line's end. Returns true
// when every line was read and taken. Returns false with one line in `error`
// when the file cannot be opened or read ("cannot read configuration PATH:
// REASON"), when a line holds no '=' or when `apply` refuses one; the last two
// start with "PATH:LINE: ". Settings taken before a refusal stay taken.
bool read_config_file(const std::string& path, const config_setting& apply, std::string& error);

}  // namespace vekdor::sshd_watch
