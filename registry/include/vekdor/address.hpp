// The address and name checks of the public library: what a host program can
// ask before it hands a text to a registry. Each is thread-safe and runs no
// command.
#pragma once

#include <string>

#include "vekdor/export.hpp"

namespace vekdor {

// Returns true when `address` is exactly one IPv4 address in dotted-decimal
// form or one IPv6 address in its text form, and nothing else: no blanks, no
// prefix length, no zero byte, no scope. Only such texts ever reach a
// firewall command. Thread-safe.
VEKDOR_EXPORT bool is_valid_ip(const std::string& address);

// The address as the firewall names it: the inet_ntop text of the parsed
// address, and for an IPv4-mapped IPv6 address ("::ffff:192.0.2.5") its IPv4
// text ("192.0.2.5"). Empty for any text is_valid_ip refuses. Thread-safe.
VEKDOR_EXPORT std::string canonical_ip(const std::string& address);

// The address or prefix `text` names, as the firewall names it: for an
// address, canonical_ip; for a prefix ("203.0.113.0/24", "2001:db8::/64"),
// the inet_ntop text of its first address, "/" and the length, by the
// whitelist's rules for what is a prefix (no address bit set past the
// length, the length in plain decimal; a prefix inside ::ffff:0:0/96 is the
// IPv4 prefix it spells), and a prefix of full length (/32, /128) is its
// address. Empty for any other text. Thread-safe.
VEKDOR_EXPORT std::string canonical_network(const std::string& text);

// Returns true when `name` may name the nftables table of the kernel-set
// firewall (options::nft_table): an ASCII letter, then up to 31 ASCII
// letters, digits or underscores, and nothing else. A registry refuses any
// other name at construction; a host program can check a name it reads
// before that. Thread-safe.
VEKDOR_EXPORT bool is_valid_table_name(const std::string& name);

// Returns true when `name` may name a blocklist (sentrel::import_list): one
// to 64 ASCII letters, digits, '.', '_' or '-', the first a letter or digit.
// No path separator, blank or control byte can pass. Thread-safe.
VEKDOR_EXPORT bool is_valid_list_name(const std::string& name);

}  // namespace vekdor
