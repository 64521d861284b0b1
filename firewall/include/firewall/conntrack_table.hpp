// The kernel's connection-tracking table in this process, through
// libnetfilter-conntrack (needs CAP_NET_ADMIN): the entries of many
// addresses deleted after one walk of the table.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vekdor::firewall {

class conntrack_table {
 public:
  virtual ~conntrack_table() = default;

  // Deletes every entry whose original source or destination is one of
  // `addresses` (canonical address texts; an IPv4-mapped address stands for
  // its IPv4 address), as "conntrack -D -s" and "-D -d" would, after one
  // dump of the whole table (both families). An entry that ended meanwhile
  // counts as deleted. Returns false with the reason in `error` when the
  // table cannot be read or an entry cannot be deleted; a text that is not
  // an address is skipped. One call at a time.
  virtual bool delete_entries_of(const std::vector<std::string>& addresses, std::string& error) = 0;
};

// The in-process table, or null when the library was built without
// libnetfilter-conntrack or its netlink socket cannot be opened.
std::unique_ptr<conntrack_table> make_conntrack_table();

}  // namespace vekdor::firewall
