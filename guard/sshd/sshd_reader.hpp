// OpenSSH's log behind the guard's log_reader: read_log_line, then
// attempt_counter.
#pragma once

#include <memory>

#include "service.hpp"

namespace vekdor::sshd_watch {

// The reader of sshd's log (the "sshd" entry of the service table).
std::unique_ptr<log_reader> make_sshd_reader(const detection& settings,
                                             std::uint32_t most_per_line);

}  // namespace vekdor::sshd_watch
