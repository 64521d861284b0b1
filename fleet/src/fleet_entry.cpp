/*
 * Turns a ban entry into its bucket key and value, and back again. The writers only join text and
 * check nothing, so the caller must pass a valid origin and a canonical address, or the readers
 * will refuse the result. The readers split the text first, then test the pieces and give nullopt
 * as soon as a test fails.
 */
#include "fleet_entry.hpp"

#include <algorithm>
#include <vector>

#include "vekdor/sentrel.hpp"

namespace vekdor::fleet_detail {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Reads 1 to 18 decimal digits; 18 digits stay far inside a 64-bit time.
std::optional<std::time_t> read_time(const std::string& text) {
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  std::time_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// Each blank ends a field, so doubled, leading or trailing blanks give empty fields and raise the
// count that read_value checks. Empty text gives one empty field.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = text.find(' ', start);
    // At the last field `blank` is npos, and substr cuts the huge length down to what is left.
    fields.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) {
      return fields;
    }
    start = blank + 1;
  }
}

bool is_canonical(const std::string& address) {
  return !address.empty() && canonical_network(address) == address;
}

}  // namespace

bool is_valid_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), is_name_char);
}

std::string key_of(const std::string& origin, const std::string& address) {
  std::string key = origin + "." + address;
  std::replace(key.begin() + static_cast<std::ptrdiff_t>(origin.size()), key.end(), ':', '_');
  return key;
}

std::optional<key_parts> read_key(const std::string& key) {
  // The first dot ends the origin, since a valid name holds none; later dots belong to an IPv4
  // address.
  const std::size_t dot = key.find('.');
  if (dot == std::string::npos) {
    return std::nullopt;
  }
  key_parts parts{key.substr(0, dot), key.substr(dot + 1)};
  // Once '_' is turned into ':' below, a ':' already present could not be told apart, and two keys
  // could name one address.
  if (parts.address.find(':') != std::string::npos) {
    return std::nullopt;
  }
  std::replace(parts.address.begin(), parts.address.end(), '_', ':');
  if (!is_valid_name(parts.origin) || !is_canonical(parts.address)) {
    return std::nullopt;
  }
  return parts;
}

std::string value_of(const entry& e) {
  return "v1 " + e.address + " " + std::to_string(e.banned_at) + " " +
         std::to_string(e.expires_at) + " " + e.origin;
}

std::optional<entry> read_value(const std::string& value, std::string& why) {
  // Tested first, so that an oversized value is never split into fields.
  if (value.size() > longest_value) {
    why = "value of " + std::to_string(value.size()) + " bytes, longer than " +
          std::to_string(longest_value);
    return std::nullopt;
  }
  const std::vector<std::string> fields = split_blanks(value);
  if (fields.size() != 5 || fields[0] != "v1") {
    why = "not a v1 entry of five fields";
    return std::nullopt;
  }
  entry e;
  e.address = fields[1];
  if (!is_canonical(e.address)) {
    why = "not an address in canonical form";
    return std::nullopt;
  }
  const auto banned_at = read_time(fields[2]);
  const auto expires_at = read_time(fields[3]);
  if (!banned_at || !expires_at || *banned_at > *expires_at) {
    why = "times not two decimal numbers of at most 18 digits in order";
    return std::nullopt;
  }
  e.banned_at = *banned_at;
  e.expires_at = *expires_at;
  e.origin = fields[4];
  if (!is_valid_name(e.origin)) {
    why = "origin not a host name";
    return std::nullopt;
  }
  return e;
}

}  // namespace vekdor::fleet_detail
