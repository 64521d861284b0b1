// The key and value of one fleet entry: one ban one host made, as it sits in
// the bucket.
//
// Key:   <origin>.<address>, the address in its canonical text with each ':'
//        written as '_' ("web-1.192.0.2.7", "web-1.2001_db8__1"). The origin
//        is one subject token, so a server permission on
//        "$KV.<bucket>.<origin>.>" pins a host to its own keys.
// Value: "v1 <address> <banned_at> <expires_at> <origin>", single blanks, no
//        line feed; times in decimal seconds since the Unix epoch.
//
// Everything read from the bucket is untrusted: the readers below accept only
// the exact forms the writers produce.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace vekdor::fleet_detail {

// The longest value a host writes or accepts, in bytes.
inline constexpr std::size_t longest_value = 128;

struct entry {
  std::string address;  // canonical text
  std::time_t banned_at{};
  std::time_t expires_at{};
  std::string origin;
};

// Whether `name` can name a host or a bucket: 1 to 64 characters from
// [A-Za-z0-9_-]. Such a name is one subject token and holds no wildcard.
bool is_valid_name(const std::string& name);

// The key of `origin`'s entry for `address` (canonical text, valid origin).
std::string key_of(const std::string& origin, const std::string& address);

// A key split into its origin and its canonical address; nullopt unless the
// key is exactly what key_of writes for a valid origin and address.
struct key_parts {
  std::string origin;
  std::string address;
};
std::optional<key_parts> read_key(const std::string& key);

std::string value_of(const entry& e);

// The entry `value` holds, when it is exactly what value_of writes: the
// version "v1", a canonical address, two times of 1 to 18 digits with
// banned_at <= expires_at, and a valid origin; nullopt otherwise, with the
// reason in `why`.
std::optional<entry> read_value(const std::string& value, std::string& why);

}  // namespace vekdor::fleet_detail
