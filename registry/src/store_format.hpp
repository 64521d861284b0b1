// The ban store's text: one line per ban, read and written.
//
//   ADDRESS "-" BANNED_AT "\n"                     a ban of the default length
//   ADDRESS "-@" BANNED_AT "," EXPIRES_AT "\n"     a ban with its own expiry
//   ADDRESS "-=" BANNED_AT "," LIST "\n"           a ban of blocklist LIST
//
// The second form is written only for a ban whose expiry is not its start
// plus the registry's default length (an escalated ban, or one taken over
// from another host); a reader that knows only the first form refuses it
// instead of reading it as a ban of the default length. The third form is
// written for a blocklist's ban (_ban::source not empty), which never
// expires: it is read with the largest time_t as its expiry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "vekdor/sentrel.hpp"

namespace vekdor::store {

// `start` + `seconds`, held at the ends of the 64-bit range instead of
// wrapping.
std::time_t saturating_add(std::time_t start, std::int64_t seconds);

// Parses one store line (without its line feed). The address is the text
// before the first "-".
// First form: the time after it is read the way std::stol reads it (leading
// white space skipped, one optional sign, digits up to the first non-digit,
// the rest ignored), and the expiry is that time plus `default_seconds`.
// Second form ("-@"): exactly two signed 64-bit decimals joined by ",", and
// nothing else. Third form ("-="): an exact signed 64-bit decimal, ",", and
// a list name that is_valid_list_name accepts, ending the line.
// Throws std::invalid_argument("stol") for a line with no "-", no digits
// where a number must start, or anything else wrong in the second form;
// std::out_of_range("stol") for a number beyond 64 bits.
_ban parse_line(std::string_view line, std::int64_t default_seconds);

// Writes the store text for `bans` from position `first` on, one whole line
// each, line feeds included, in order, into `buffer` (grown when too small, never shrunk, so
// that a buffer kept from one write to the next touches no fresh memory)
// and returns it. A ban whose expiry is its start plus `default_seconds`
// gets the first form, any other the second.
std::string_view write_contents(const std::vector<_ban>& bans, std::int64_t default_seconds,
                                std::string& buffer, std::size_t first = 0);

// One line of the repeat offenders' history:
//   ADDRESS " " COUNT " " EXPIRES_AT "\n"
// the address's number of bans in its current series and when the last one
// ends; both decimals exact, nothing else on the line.
struct history_line {
  std::string address;
  std::uint64_t count = 0;
  std::time_t expires_at = 0;
};

// Parses one history line (without its line feed). Throws
// std::invalid_argument naming what is wrong for anything but the form
// above, or an empty address, or a count of 0.
history_line parse_history_line(std::string_view line);

// Appends `entry` to `out` as one whole history line, line feed included.
void append_history_line(std::string& out, const history_line& entry);

}  // namespace vekdor::store
