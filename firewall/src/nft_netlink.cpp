// The kernel sets' elements through libnftnl and libmnl: batches of
// NEWSETELEM and DELSETELEM messages, and GETSETELEM dumps.
#include "firewall/nft_netlink.hpp"

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/gen.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "firewall/nft_batch.hpp"
#include "firewall/nft_intervals.hpp"

namespace vekdor::firewall {

namespace {

// Kernel elements per message: a message's element list is one netlink
// attribute, whose length must fit in 16 bits (an IPv6 element with a
// timeout takes 40 bytes of it; a prefix is two elements, its end 36).
constexpr std::size_t elements_per_message = 1024;
// Room kept free in the batch buffer for one more message.
constexpr std::size_t message_room = std::size_t{128} * 1024;
// The receive buffer for answers and dumps.
constexpr std::size_t receive_size = std::size_t{256} * 1024;
// How long a dump may wait for the kernel's next part.
constexpr int dump_wait_seconds = 30;
// How often a dump the kernel marks as interrupted (the set changed under
// it) is started again.
constexpr int dump_tries = 3;

struct socket_close {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
struct set_free {
  void operator()(nftnl_set* set) const { nftnl_set_free(set); }
};
using set_pointer = std::unique_ptr<nftnl_set, set_free>;
struct table_free {
  void operator()(nftnl_table* table) const { nftnl_table_free(table); }
};
struct gen_free {
  void operator()(nftnl_gen* gen) const { nftnl_gen_free(gen); }
};

std::string reason(int error) { return std::generic_category().message(error); }

const char* set_name_of(bool ipv6, bool interval) {
  if (interval) {
    return ipv6 ? ipv6_prefix_set_name : ipv4_prefix_set_name;
  }
  return ipv6 ? ipv6_set_name : ipv4_set_name;
}

set_pointer named_set(const std::string& table, const char* name) {
  set_pointer set(nftnl_set_alloc());
  if (set == nullptr) {
    throw std::bad_alloc();
  }
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name);
  return set;
}

set_pointer named_set(const std::string& table, bool ipv6, bool interval) {
  return named_set(table, set_name_of(ipv6, interval));
}

std::uint32_t key_length(bool ipv6) { return ipv6 ? 16 : 4; }

// Adds one kernel element to `set`: `key`, flagged as an interval's end or
// not, with `timeout_ms` when it is not 0.
void add_kernel_element(nftnl_set* set, const element_key& key, bool ipv6, bool end,
                        std::uint64_t timeout_ms) {
  nftnl_set_elem* element = nftnl_set_elem_alloc();
  if (element == nullptr) {
    throw std::bad_alloc();
  }
  nftnl_set_elem_set(element, NFTNL_SET_ELEM_KEY, key.data(), key_length(ipv6));
  if (end) {
    nftnl_set_elem_set_u32(element, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
  }
  if (timeout_ms > 0) {
    nftnl_set_elem_set_u64(element, NFTNL_SET_ELEM_TIMEOUT, timeout_ms);
  }
  nftnl_set_elem_add(set, element);
}

// Adds the kernel elements of `step` to `set`, returning how many: an
// address or a piece is one; a prefix is its start, which carries the
// timeout (the kernel refuses one on an end), and its end unless it reaches
// the top of the space.
std::size_t add_step_elements(nftnl_set* set, const nft_netlink::step& step) {
  const kernel_element& element = step.element;
  const std::uint64_t timeout = step.what == nft_netlink::verb::add ? element.timeout_ms : 0;
  using form = kernel_element::form;
  if (element.kind != form::end) {
    add_kernel_element(set, element.key, element.ipv6, false, timeout);
  }
  element_key end{};
  if (element.kind == form::end) {
    add_kernel_element(set, element.key, element.ipv6, true, 0);
  } else if (element.kind == form::prefix && interval_end(element, end)) {
    add_kernel_element(set, end, element.ipv6, true, 0);
    return 2;
  }
  return 1;
}

class netlink_channel final : public nft_netlink {
 public:
  netlink_channel(std::string table, mnl_socket* socket)
      : table_(std::move(table)), socket_(socket), port_(mnl_socket_get_portid(socket)) {
    const int one = 1;
    // Answers carry no copy of the request, and name what the kernel refused.
    setsockopt(mnl_socket_get_fd(socket), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    setsockopt(mnl_socket_get_fd(socket), SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    const timeval wait{dump_wait_seconds, 0};
    setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    if (getsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0 &&
        length == sizeof cookie) {
      cookie_ = cookie;
    }
  }

  std::uint64_t namespace_cookie() const override { return cookie_; }

  bool generation(std::uint32_t& generation, std::string& error) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    char request[256];
    nlmsghdr* message =
        nftnl_nlmsg_build_hdr(request, NFT_MSG_GETGEN, AF_UNSPEC, NLM_F_ACK, next_sequence_++);
    bool found = false;
    const bool asked = ask(message, "the nf_tables generation", error, [&](const nlmsghdr* reply) {
      const std::unique_ptr<nftnl_gen, gen_free> gen(nftnl_gen_alloc());
      if (gen == nullptr) {
        throw std::bad_alloc();
      }
      if (reply->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN) &&
          nftnl_gen_nlmsg_parse(reply, gen.get()) == 0 &&
          nftnl_gen_is_set(gen.get(), NFTNL_GEN_ID)) {
        generation = nftnl_gen_get_u32(gen.get(), NFTNL_GEN_ID);
        found = true;
      }
      return true;
    });
    if (asked && !found) {
      error = "netlink: the kernel did not name its nf_tables generation";
    }
    return asked && found;
  }

  bool handles(table_handles& handles, std::string& error) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    char request[1024];
    const std::unique_ptr<nftnl_table, table_free> table(nftnl_table_alloc());
    if (table == nullptr) {
      throw std::bad_alloc();
    }
    nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, table_.c_str());
    nlmsghdr* message =
        nftnl_nlmsg_build_hdr(request, NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK, next_sequence_++);
    nftnl_table_nlmsg_build_payload(message, table.get());
    handles = {};
    if (!ask(message, "table inet " + table_, error, [&](const nlmsghdr* reply) {
          const std::unique_ptr<nftnl_table, table_free> read(nftnl_table_alloc());
          if (read == nullptr) {
            throw std::bad_alloc();
          }
          if (nftnl_table_nlmsg_parse(reply, read.get()) == 0 &&
              nftnl_table_is_set(read.get(), NFTNL_TABLE_HANDLE)) {
            handles.table = nftnl_table_get_u64(read.get(), NFTNL_TABLE_HANDLE);
          }
          return true;
        })) {
      return false;
    }
    const char* const names[] = {ipv4_set_name, ipv6_set_name, ipv4_prefix_set_name,
                                 ipv6_prefix_set_name};
    for (std::size_t at = 0; at < handles.sets.size(); ++at) {
      const set_pointer set = named_set(table_, names[at]);
      message =
          nftnl_nlmsg_build_hdr(request, NFT_MSG_GETSET, NFPROTO_INET, NLM_F_ACK, next_sequence_++);
      nftnl_set_nlmsg_build_payload(message, set.get());
      if (!ask(message, std::string("set ") + names[at], error, [&](const nlmsghdr* reply) {
            set_pointer read(nftnl_set_alloc());
            if (read == nullptr) {
              throw std::bad_alloc();
            }
            if (nftnl_set_nlmsg_parse(reply, read.get()) == 0 &&
                nftnl_set_is_set(read.get(), NFTNL_SET_HANDLE)) {
              handles.sets[at] = nftnl_set_get_u64(read.get(), NFTNL_SET_HANDLE);
            }
            return true;
          })) {
        return false;
      }
    }
    if (handles.table == 0 ||
        std::find(handles.sets.begin(), handles.sets.end(), 0U) != handles.sets.end()) {
      error = "netlink: the kernel named no handle for table inet " + table_ + " or a set";
      return false;
    }
    return true;
  }

  bool apply(const step* steps, std::size_t count, std::string& error,
             std::uint32_t only_at) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (count == 0) {
      return true;
    }
    std::vector<char> batch;
    std::size_t used = 0;
    const std::uint32_t first = next_sequence_;
    std::uint32_t sequence = first;
    make_room(batch, used);
    nlmsghdr* begin = nftnl_batch_begin(batch.data() + used, sequence++);
    if (only_at != 0) {
      // The kernel checks it and runs the batch under one lock.
      mnl_attr_put_u32(begin, NFNL_BATCH_GENID, htobe32(only_at));
    }
    used += NLMSG_ALIGN(begin->nlmsg_len);
    std::size_t messages = 0;
    for (std::size_t at = 0; at < count;) {
      const verb what = steps[at].what;
      const bool ipv6 = steps[at].element.ipv6;
      const bool interval = steps[at].element.interval();
      set_pointer set = named_set(table_, ipv6, interval);
      std::size_t in_message = 0;
      for (; at < count && in_message + 2 <= elements_per_message && steps[at].what == what &&
             steps[at].element.ipv6 == ipv6 && steps[at].element.interval() == interval;
           ++at) {
        in_message += add_step_elements(set.get(), steps[at]);
      }
      // An interval's addition must find none of its elements there: a
      // duplicate end would otherwise pass as the other interval's.
      const int create = interval ? NLM_F_CREATE | NLM_F_EXCL : NLM_F_CREATE;
      make_room(batch, used);
      nlmsghdr* message = nftnl_nlmsg_build_hdr(
          batch.data() + used, what == verb::add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM,
          NFPROTO_INET, static_cast<std::uint16_t>((what == verb::add ? create : 0) | NLM_F_ACK),
          sequence++);
      nftnl_set_elems_nlmsg_build_payload(message, set.get());
      used += NLMSG_ALIGN(message->nlmsg_len);
      ++messages;
    }
    make_room(batch, used);
    used += nftnl_batch_end(batch.data() + used, sequence++)->nlmsg_len;
    next_sequence_ = sequence;
    return send_batch(batch.data(), used, first, sequence, messages, error);
  }

  bool list(std::vector<kernel_element>& elements, std::string& error, sets which) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < dump_tries; ++attempt) {
      elements.clear();
      bool interrupted = false;
      for (const bool interval : {false, true}) {
        if (!interval && which == sets::prefixes) {
          continue;
        }
        for (const bool ipv6 : {false, true}) {
          if (!dump(ipv6, interval, elements, interrupted, error)) {
            return false;
          }
        }
      }
      if (!interrupted) {
        return true;
      }
    }
    error = "the sets kept changing while they were read";
    return false;
  }

 private:
  static void make_room(std::vector<char>& batch, std::size_t used) {
    if (batch.size() < used + message_room) {
      batch.resize(std::max(batch.size() * 2, used + message_room));
    }
  }

  // Grows a socket buffer to at least `bytes` (the forced form, which
  // CAP_NET_ADMIN allows past the system's limit).
  void grow_buffer(int option, std::size_t bytes, std::size_t& now) {
    if (bytes <= now) {
      return;
    }
    const int size = static_cast<int>(std::min<std::size_t>(bytes, 1U << 30U));
    if (setsockopt(mnl_socket_get_fd(socket_.get()), SOL_SOCKET, option, &size, sizeof size) == 0) {
      now = bytes;
    }
  }

  // Sends one batch whose messages carry sequence numbers [first, end) and
  // reads the answer of each of its `messages` element messages. The kernel
  // runs the batch inside sendto, so every answer is queued when it returns.
  bool send_batch(const char* batch, std::size_t length, std::uint32_t first, std::uint32_t end,
                  std::size_t messages, std::string& error) {
    grow_buffer(SO_SNDBUFFORCE, length + message_room, send_buffer_);
    grow_buffer(SO_RCVBUFFORCE, messages * 1024 + receive_size, receive_buffer_);
    if (mnl_socket_sendto(socket_.get(), batch, length) < 0) {
      error = "netlink: cannot send the batch: " + reason(errno);
      return false;
    }
    std::vector<char> answer(receive_size);
    std::size_t answered = 0;
    int refused = 0;
    std::string refused_text;
    while (answered < messages) {
      const ssize_t got =
          recv(mnl_socket_get_fd(socket_.get()), answer.data(), answer.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (refused == 0) {
          error = errno == EAGAIN || errno == EWOULDBLOCK
                      ? "netlink: the kernel answered " + std::to_string(answered) + " of " +
                            std::to_string(messages) + " messages"
                      : "netlink: cannot read the kernel's answer: " + reason(errno);
          return false;
        }
        break;
      }
      int left = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(message, left);
           message = mnl_nlmsg_next(message, &left)) {
        if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_seq < first ||
            message->nlmsg_seq >= end) {
          continue;  // an answer left from an earlier batch
        }
        ++answered;
        const auto* outcome = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
        if (outcome->error != 0 && refused == 0) {
          refused = -outcome->error;
          refused_text = extended_reason(message);
        }
      }
    }
    if (refused != 0) {
      error = "netlink: the kernel refused the batch: " + reason(refused) + refused_text;
      return false;
    }
    return true;
  }

  // Sends the one request `message` and hands each of the kernel's replies
  // to it to `take` (a dump's NLMSG_DONE included), until the ack or the
  // dump's end. False with the reason, naming `what`, when it cannot be sent,
  // the kernel refuses it, or `take` returns false (having set `error`).
  template <typename Take>
  bool ask(const nlmsghdr* message, const std::string& what, std::string& error, Take take) {
    const std::uint32_t sequence = message->nlmsg_seq;
    if (mnl_socket_sendto(socket_.get(), message, message->nlmsg_len) < 0) {
      error = "netlink: cannot ask for " + what + ": " + reason(errno);
      return false;
    }
    std::vector<char> answer(receive_size);
    for (;;) {
      const ssize_t got = mnl_socket_recvfrom(socket_.get(), answer.data(), answer.size());
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        error = "netlink: cannot read " + what + ": " + reason(errno);
        return false;
      }
      int left = static_cast<int>(got);
      for (auto* reply = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(reply, left);
           reply = mnl_nlmsg_next(reply, &left)) {
        if (reply->nlmsg_seq != sequence || reply->nlmsg_pid != port_) {
          continue;  // an answer left from an earlier request
        }
        if (reply->nlmsg_type == NLMSG_ERROR) {
          const auto* outcome = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply));
          if (outcome->error == 0) {
            return true;
          }
          error = "netlink: cannot read " + what + ": " + reason(-outcome->error) +
                  extended_reason(reply);
          return false;
        }
        if (!take(reply)) {
          return false;
        }
        if (reply->nlmsg_type == NLMSG_DONE) {
          return true;
        }
      }
    }
  }

  // The kernel's own words in an error answer, as " (TEXT)", or nothing.
  static std::string extended_reason(const nlmsghdr* message) {
    if ((message->nlmsg_flags & NLM_F_ACK_TLVS) == 0) {
      return {};
    }
    const std::size_t offset = sizeof(nlmsgerr);  // NETLINK_CAP_ACK: no copy of the request
    const auto* start = reinterpret_cast<const char*>(mnl_nlmsg_get_payload(message)) + offset;
    const char* stop = reinterpret_cast<const char*>(message) + message->nlmsg_len;
    std::string text;
    for (auto* attribute = reinterpret_cast<const nlattr*>(start);
         reinterpret_cast<const char*>(attribute) + sizeof(nlattr) <= stop &&
         mnl_attr_ok(attribute, static_cast<int>(stop - reinterpret_cast<const char*>(attribute)));
         attribute = mnl_attr_next(attribute)) {
      if (mnl_attr_get_type(attribute) == NLMSGERR_ATTR_MSG) {
        text = mnl_attr_get_str(attribute);
      }
    }
    return text.empty() ? text : " (" + text + ")";
  }

  // Reads one set's elements onto the end of `elements` (an interval set's
  // paired into prefixes and pieces).
  bool dump(bool ipv6, bool interval, std::vector<kernel_element>& elements, bool& interrupted,
            std::string& error) {
    char request[8192];
    nlmsghdr* message = nftnl_nlmsg_build_hdr(request, NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP,
                                              next_sequence_++);
    const set_pointer set = named_set(table_, ipv6, interval);
    nftnl_set_elems_nlmsg_build_payload(message, set.get());
    sink target{&elements, {}, ipv6, interval};
    return ask(message, std::string("set ") + set_name_of(ipv6, interval), error,
               [&](const nlmsghdr* part) {
                 if ((part->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
                   interrupted = true;
                 }
                 if (part->nlmsg_type != NLMSG_DONE) {
                   return read_elements(part, target, error);
                 }
                 if (interval) {
                   read_intervals(std::move(target.edges), ipv6, elements);
                 }
                 return true;
               });
  }

  // Where a dump's elements go: an address set's straight into `into`, an
  // interval set's into `edges` until the dump is whole.
  struct sink {
    std::vector<kernel_element>* into;
    std::vector<interval_edge> edges;
    bool ipv6;
    bool interval;
  };

  static bool read_elements(const nlmsghdr* part, sink& target, std::string& error) {
    set_pointer set(nftnl_set_alloc());
    if (set == nullptr) {
      throw std::bad_alloc();
    }
    if (nftnl_set_elems_nlmsg_parse(part, set.get()) < 0) {
      error = "netlink: cannot parse the set's elements: " + reason(errno);
      return false;
    }
    nftnl_set_elem_foreach(
        set.get(),
        [](nftnl_set_elem* item, void* data) -> int {
          auto* to = static_cast<sink*>(data);
          std::uint32_t length = 0;
          const void* key = nftnl_set_elem_get(item, NFTNL_SET_ELEM_KEY, &length);
          if (key == nullptr || length != key_length(to->ipv6)) {
            return 0;  // not an element of this family: nothing this backend put there
          }
          std::uint64_t timeout_ms = 0;
          if (nftnl_set_elem_is_set(item, NFTNL_SET_ELEM_EXPIRATION)) {
            timeout_ms =
                std::max<std::uint64_t>(nftnl_set_elem_get_u64(item, NFTNL_SET_ELEM_EXPIRATION), 1);
          }
          if (to->interval) {
            interval_edge edge;
            std::memcpy(edge.key.data(), key, length);
            edge.end = nftnl_set_elem_is_set(item, NFTNL_SET_ELEM_FLAGS) &&
                       (nftnl_set_elem_get_u32(item, NFTNL_SET_ELEM_FLAGS) &
                        NFT_SET_ELEM_INTERVAL_END) != 0;
            edge.timeout_ms = timeout_ms;
            to->edges.push_back(edge);
            return 0;
          }
          kernel_element element;
          element.ipv6 = to->ipv6;
          std::memcpy(element.key.data(), key, length);
          element.timeout_ms = timeout_ms;
          to->into->push_back(element);
          return 0;
        },
        &target);
    return true;
  }

  std::mutex mutex_;  // one call at a time on the socket
  std::string table_;
  std::unique_ptr<mnl_socket, socket_close> socket_;
  std::uint32_t port_;
  std::uint32_t next_sequence_ = 1;
  std::size_t send_buffer_ = 0;
  std::size_t receive_buffer_ = 0;
  std::uint64_t cookie_ = 0;
};

}  // namespace

std::unique_ptr<nft_netlink> make_netlink(const std::string& table) {
  std::unique_ptr<mnl_socket, socket_close> socket(mnl_socket_open(NETLINK_NETFILTER));
  if (socket == nullptr || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return nullptr;
  }
  return std::make_unique<netlink_channel>(table, socket.release());
}

}  // namespace vekdor::firewall
