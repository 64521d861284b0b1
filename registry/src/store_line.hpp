// One line of the ban store: ADDRESS "-" SECONDS "\n".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vekdor/sentrel.hpp"

namespace vekdor::store {

// Parses one store line (without its line feed). The address is the text
// before the first "-"; the time after it is read as a signed 64-bit decimal
// the way std::stol reads it: leading white space skipped, one optional sign,
// digits up to the first non-digit, the rest ignored.
// Throws std::invalid_argument("stol") for a line with no "-" or no digits
// where the number must start, std::out_of_range("stol") for a time beyond
// 64 bits.
_ban parse_line(std::string_view line);

// The most bytes write_line may write for `ban`.
inline std::size_t longest_line(const _ban& ban) {
  return ban.ip.size() + 22;  // "-", up to 20 characters of time, "\n"
}

// Writes `ban` at `out` as one whole store line, line feed included, and
// returns the end of what it wrote. REQUIRES: room for longest_line(ban).
char* write_line(char* out, const _ban& ban);

// Appends `ban` to `out` as one whole store line, line feed included.
void append_line(std::string& out, const _ban& ban);

// Writes the whole store text for `bans`, one line each, in order, into
// `buffer` (grown when too small, never shrunk, so that a buffer kept from
// one rewrite to the next touches no fresh memory) and returns it.
std::string_view write_contents(const std::vector<_ban>& bans, std::string& buffer);

// The whole store text for `bans`, as a string of its own.
std::string contents(const std::vector<_ban>& bans);

}  // namespace vekdor::store
