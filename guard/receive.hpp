// Reading a control socket's answer a piece at a time, within a timeout:
// sentrelctl's requests and its live view share it.
#pragma once

#include <string>

namespace vekdor::sshd_watch {

// What receive_within found.
enum class received {
  bytes,      // some were appended
  end,        // the guard closed its side, or the socket failed
  timed_out,  // nothing came within the timeout (or the wait itself failed)
};

// Waits up to `timeout_ms` for `fd` to be readable, then appends to `text`
// what one read gives. A signal that interrupts the wait or the read starts
// that step again.
received receive_within(int fd, long long timeout_ms, std::string& text);

}  // namespace vekdor::sshd_watch
