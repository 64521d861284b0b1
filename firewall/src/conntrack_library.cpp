// Connection-tracking entries deleted through libnetfilter-conntrack: one
// dump of the table, matched against the batch's addresses, then one
// deletion message per matching entry on the same socket.
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "firewall/conntrack_table.hpp"
#include "firewall/nft_batch.hpp"

namespace vekdor::firewall {

namespace {

// An address as the table holds it: the family, then its bytes (IPv4 in the
// first four).
using address_key = std::pair<bool, std::array<std::uint8_t, 16>>;

struct handle_close {
  void operator()(nfct_handle* handle) const { nfct_close(handle); }
};
struct entry_free {
  void operator()(nf_conntrack* entry) const { nfct_destroy(entry); }
};
using entry_pointer = std::unique_ptr<nf_conntrack, entry_free>;

// What the dump's callback works with.
struct walk {
  const std::vector<address_key>* wanted;  // sorted
  std::vector<entry_pointer> matched;
  // Carries a failed clone out of the callback; delete_entries_of throws std::bad_alloc for it
  // once the dump has ended.
  bool out_of_memory = false;
};

bool is_wanted(const walk& state, bool ipv6, const void* address) {
  // A null pointer means the entry does not carry this attribute, so it cannot match.
  if (address == nullptr) {
    return false;
  }
  // The zero fill matters: IPv4 copies only four bytes, while the search compares all sixteen.
  address_key key{ipv6, {}};
  std::memcpy(key.second.data(), address, ipv6 ? 16 : 4);
  return std::binary_search(state.wanted->begin(), state.wanted->end(), key);
}

// Called for the entries of the dump. One matches when a wanted address is the source or the
// destination of its original direction, so connections opened by the address and to it are both
// found. Matches are only collected here: the deletions use the same handle and wait until the
// dump is over.
int on_entry(enum nf_conntrack_msg_type /*type*/, struct nf_conntrack* entry, void* data) {
  auto* state = static_cast<walk*>(data);
  const std::uint8_t family = nfct_get_attr_u8(entry, ATTR_L3PROTO);
  bool wanted = false;
  if (family == AF_INET) {
    wanted = is_wanted(*state, false, nfct_get_attr(entry, ATTR_ORIG_IPV4_SRC)) ||
             is_wanted(*state, false, nfct_get_attr(entry, ATTR_ORIG_IPV4_DST));
  } else if (family == AF_INET6) {
    wanted = is_wanted(*state, true, nfct_get_attr(entry, ATTR_ORIG_IPV6_SRC)) ||
             is_wanted(*state, true, nfct_get_attr(entry, ATTR_ORIG_IPV6_DST));
  }
  if (wanted) {
    // The entry belongs to the library and is gone after this call, hence the copy.
    entry_pointer copy(nfct_clone(entry));
    if (copy == nullptr) {
      state->out_of_memory = true;
      return NFCT_CB_STOP;
    }
    state->matched.push_back(std::move(copy));
  }
  return NFCT_CB_CONTINUE;
}

class library_table final : public conntrack_table {
 public:
  explicit library_table(nfct_handle* handle) : handle_(handle) {}

  bool delete_entries_of(const std::vector<std::string>& addresses, std::string& error) override {
    std::vector<address_key> wanted;
    wanted.reserve(addresses.size());
    for (const std::string& address : addresses) {
      address_key key;
      if (element_key_for(address, key.first, key.second)) {
        wanted.push_back(key);
      }
    }
    if (wanted.empty()) {
      return true;
    }
    std::sort(wanted.begin(), wanted.end());
    walk state{&wanted, {}, false};
    nfct_callback_register(handle_.get(), NFCT_T_ALL, on_entry, &state);
    std::uint32_t family = AF_UNSPEC;
    const int dumped = nfct_query(handle_.get(), NFCT_Q_DUMP, &family);
    // Saved at once, since unregistering may change errno.
    const int dump_error = errno;
    nfct_callback_unregister(handle_.get());
    // Comes before the result check: a walk stopped halfway has an incomplete list, whatever the
    // query returned.
    if (state.out_of_memory) {
      throw std::bad_alloc();
    }
    if (dumped != 0) {
      error = std::string("cannot read the connection-tracking table: ") +
              std::generic_category().message(dump_error);
      return false;
    }
    for (const entry_pointer& entry : state.matched) {
      // ENOENT means the entry ended by itself between the dump and this deletion, which is the
      // wanted outcome. Any other error stops the loop; entries already deleted stay deleted.
      if (nfct_query(handle_.get(), NFCT_Q_DESTROY, entry.get()) != 0 && errno != ENOENT) {
        error = std::string("cannot delete a connection-tracking entry: ") +
                std::generic_category().message(errno);
        return false;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<nfct_handle, handle_close> handle_;
};

}  // namespace

// Null when the handle cannot be opened; connection_cutter then runs the conntrack program
// instead.
std::unique_ptr<conntrack_table> make_conntrack_table() {
  std::unique_ptr<nfct_handle, handle_close> handle(nfct_open(CONNTRACK, 0));
  if (handle == nullptr) {
    return nullptr;
  }
  // A large table's dump arrives faster than one read at a time drains a
  // small buffer.
  const int size = 8 * 1024 * 1024;
  // The forced option may exceed the system's limit but needs CAP_NET_ADMIN; if it fails, the
  // socket keeps the size it had.
  setsockopt(nfct_fd(handle.get()), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return std::make_unique<library_table>(handle.release());
}

}  // namespace vekdor::firewall
