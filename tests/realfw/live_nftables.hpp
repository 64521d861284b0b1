// Reading the kernel sets of the nftables backend in the private namespace
// the real-firewall tests run in, through the nft command.
#pragma once

#include <string>
#include <vector>

namespace vekdor::testing {

// The elements of set `set` of table inet `table`, sorted, each as nft lists
// it without its timeout ("192.0.2.1", "2001:db8::1"). Fails the current test
// when nft cannot list the set.
std::vector<std::string> set_elements(const std::string& table, const std::string& set);

// Whether the kernel finds `address` in set `set` of table inet `table`
// (`nft get element`: the kernel's own look-up, inside an interval too).
bool set_covers(const std::string& set, const std::string& address,
                const std::string& table = "sentrel");

// Both sets of the backend's table: the IPv4 elements, then the IPv6 ones.
std::vector<std::string> banned_elements(const std::string& table = "sentrel");

// `nft list table inet TABLE`: the whole table as nft prints it, without the
// time each element has left ("expires 59m58s").
std::string table_listing(const std::string& table = "sentrel");

}  // namespace vekdor::testing
