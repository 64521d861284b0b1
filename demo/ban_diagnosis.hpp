// Why the demo's ban through `sudo -n ufw` failed, in words a newcomer can
// act on.
#pragma once

#include <string>

namespace vekdor::demo {

// Looks at what a ufw ban through `sudo -n ufw` needs on this host, in this
// order: sudo on PATH, ufw where sudo finds it, the right to run
// `sudo -n ufw` without a password, ufw enabled. Returns what is missing and
// what to do, one or more lines ending in a line feed. Runs only `sudo -n ufw
// status`, which changes nothing.
std::string why_ban_failed();

}  // namespace vekdor::demo
