// Running one shell command and collecting what it prints.
#pragma once

#include <string>

namespace vekdor {

// Runs `command` through the system shell (/bin/sh -c) and returns everything
// it wrote to standard output, once it has ended. Its standard error is not
// captured and its exit status is not looked at. The pipe is close-on-exec, so
// commands running at the same time never hold each other's pipes open.
//
// Throws the std::string "[ERROR] Cant pipe stream in execute command " when
// no pipe or process can be opened.
//
// `command` reaches a shell as it stands: never pass text from outside
// without checking it first. Thread-safe; takes no lock.
std::string exec(const std::string& command);

}  // namespace vekdor
