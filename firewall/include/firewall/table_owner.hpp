// One owner per nftables table: a registry that drives the kernel set holds
// its table's name for its lifetime, so that two registries (of one process
// or of two) never share a table and wipe each other's bans.
#pragma once

#include <string>

namespace vekdor::firewall {

// Holds the claim on table inet `table` of this network namespace: an
// abstract Unix socket bound to a name made from the table's
// ("sentrel-nft-table:inet/TABLE"). Abstract socket names belong to a
// network namespace, as nftables tables do, and the kernel frees one when
// its last descriptor closes, so the claim ends with the owner's destruction
// or its process's death, however it dies; nothing is left on disk. The
// descriptor is close-on-exec: the commands a registry starts never hold it
// (a child forked without exec shares it until it exits).
//
// Movable, not copyable. A default-constructed owner holds nothing.
class table_owner {
 public:
  table_owner() = default;

  // Claims `table`. REQUIRES: is_safe_table_name(table). Throws
  // std::system_error naming the table: address_in_use when another owner in
  // this network namespace holds it, or the socket's error when the claim
  // cannot be made at all.
  explicit table_owner(const std::string& table);

  ~table_owner();
  table_owner(const table_owner&) = delete;
  table_owner& operator=(const table_owner&) = delete;
  table_owner(table_owner&& other) noexcept;
  table_owner& operator=(table_owner&& other) noexcept;

  // Whether this owner holds a claim.
  bool holds() const { return socket_ >= 0; }

 private:
  int socket_ = -1;
};

}  // namespace vekdor::firewall
