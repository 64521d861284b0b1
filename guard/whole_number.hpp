// Decimal counts as sshd_watch reads them from options and log lines.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace vekdor::sshd_watch {

// Returns the value of `text` when it is one or more ASCII digits and nothing
// else (no sign, no blank) and the value is at most `most`; nothing otherwise.
std::optional<std::uint32_t> whole_number(
    std::string_view text, std::uint32_t most = std::numeric_limits<std::uint32_t>::max());

}  // namespace vekdor::sshd_watch
