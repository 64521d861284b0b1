// Feeds arbitrary bytes to the store line reader as one line (the loader's
// lines never hold a line feed, but the reader must cope with any text).
// Properties, each aborting when broken:
//  - parse_line throws nothing but std::invalid_argument or std::out_of_range,
//    both with the message "stol"; a line without "-" is invalid_argument;
//  - the address is the text before the first "-"; unless the text after it
//    starts with "@" (the form with its own expiry) or "=" (a blocklist's
//    ban, with its list's name), the time agrees with std::stol on that
//    text: the same value, or the same exception;
//  - a parsed ban written back by write_contents is one line ending in its
//    line feed, and reading that line back gives the same address and times.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "property.hpp"
#include "store_format.hpp"

namespace {

using vekdor::fuzz::require;
using vekdor::fuzz::violated;

static_assert(sizeof(long) == sizeof(std::int64_t), "std::stol reads 64-bit times here");

enum class outcome { done, invalid_argument, out_of_range };

bool is_stol_message(const std::exception& error) {
  return std::string_view(error.what()) == "stol";
}

// Runs `call` and tells how it ended. Any exception other than the two
// conversion errors with the message "stol" breaks `property`.
template <typename Call>
outcome run(Call call, const char* property) {
  try {
    call();
    return outcome::done;
  } catch (const std::invalid_argument& error) {
    require(is_stol_message(error), property);
    return outcome::invalid_argument;
  } catch (const std::out_of_range& error) {
    require(is_stol_message(error), property);
    return outcome::out_of_range;
  } catch (...) {
    violated(property);
  }
}

constexpr std::int64_t default_seconds = 3600;

void check_round_trip(const vekdor::_ban& ban) {
  std::string buffer;
  const std::string written(vekdor::store::write_contents({ban}, default_seconds, buffer));
  require(!written.empty() && written.back() == '\n', "a written line ends in a line feed");
  const std::string_view line(written.data(), written.size() - 1);
  require(ban.ip.find('\n') != std::string::npos || line.find('\n') == std::string_view::npos,
          "a written line holds no line feed of its own");

  vekdor::_ban reread;
  const char* const reads_back = "a written line reads back without an error";
  require(run([&] { reread = vekdor::store::parse_line(line, default_seconds); }, reads_back) ==
              outcome::done,
          reads_back);
  require(reread.ip == ban.ip, "a written line reads back to the same address");
  require(reread.banned_at == ban.banned_at, "a written line reads back to the same time");
  require(reread.expires_at == ban.expires_at, "a written line reads back to the same expiry");
  require(reread.source == ban.source, "a written line reads back to the same list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  vekdor::_ban ban;
  const outcome parsed = run([&] { ban = vekdor::store::parse_line(line, default_seconds); },
                             "parse_line throws only the \"stol\" conversion errors");

  const std::size_t separator = line.find('-');
  if (separator == std::string_view::npos) {
    require(parsed == outcome::invalid_argument, "a line without \"-\" is an invalid argument");
    return 0;
  }

  const std::string time_text(line.substr(separator + 1));
  if (!time_text.empty() && (time_text.front() == '@' || time_text.front() == '=')) {
    if (parsed == outcome::done) {
      require(ban.ip == line.substr(0, separator),
              "the address is the text before the first \"-\"");
      check_round_trip(ban);
    }
    return 0;
  }
  long reference_time = 0;
  const outcome reference = run([&] { reference_time = std::stol(time_text); },
                                "std::stol throws only its own conversion errors");
  require(parsed == reference, "the time fails exactly where std::stol fails");
  if (parsed != outcome::done) {
    return 0;
  }
  require(ban.banned_at == reference_time, "the time is the value std::stol reads");
  require(ban.ip == line.substr(0, separator), "the address is the text before the first \"-\"");
  check_round_trip(ban);
  return 0;
}
