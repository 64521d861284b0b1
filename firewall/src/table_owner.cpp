/*
 * Claims one nftables table name for as long as an object lives, by binding a Unix socket to an
 * abstract name built from it. The kernel gives such a name to one socket per network namespace
 * and frees it when the socket closes, so a stale claim needs no cleanup. Moving hands the
 * descriptor on, and -1 marks an object that holds nothing.
 */
#include "firewall/table_owner.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

namespace vekdor::firewall {

namespace {

std::system_error claim_error(int error, const std::string& table, const std::string& why) {
  return std::system_error(error, std::generic_category(),
                           "sentrel: nftables table inet " + table + " " + why);
}

}  // namespace

table_owner::table_owner(const std::string& table) {
  // The leading zero byte puts the name in the abstract namespace.
  const std::string name = std::string(1, '\0') + "sentrel-nft-table:inet/" + table;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name needs no terminating zero and may fill sun_path: of its 108 bytes on Linux
  // the prefix takes 24, leaving 84 for the table.
  if (name.size() > sizeof address.sun_path) {
    throw claim_error(ENAMETOOLONG, table, "cannot be claimed: its name is too long");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    throw claim_error(errno, table, "cannot be claimed: no socket");
  }
  // The length stops at the name's last byte, since trailing zeros would count as part of an
  // abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(socket);
    if (error == EADDRINUSE) {
      throw claim_error(error, table,
                        "is in use by another registry in this network namespace (two owners "
                        "would wipe each other's bans); give this one another nft_table");
    }
    throw claim_error(error, table, "cannot be claimed");
  }
  socket_ = socket;
}

table_owner::~table_owner() {
  if (socket_ >= 0) {
    ::close(socket_);
  }
}

table_owner::table_owner(table_owner&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)) {}

table_owner& table_owner::operator=(table_owner&& other) noexcept {
  if (this != &other) {
    if (socket_ >= 0) {
      ::close(socket_);
    }
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}

}  // namespace vekdor::firewall
