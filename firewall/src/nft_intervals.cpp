#include "firewall/nft_intervals.hpp"

#include <algorithm>
#include <utility>

namespace vekdor::firewall {

namespace {

__extension__ using wide = unsigned __int128;

unsigned width_of(bool ipv6) { return ipv6 ? 128 : 32; }
unsigned bytes_of(bool ipv6) { return ipv6 ? 16 : 4; }

wide value_of(const element_key& key, bool ipv6) {
  wide value = 0;
  for (unsigned at = 0; at < bytes_of(ipv6); ++at) {
    value = value << 8U | key[at];
  }
  return value;
}

element_key key_of(wide value, bool ipv6) {
  element_key key{};
  for (unsigned at = bytes_of(ipv6); at-- > 0;) {
    key[at] = static_cast<std::uint8_t>(value & 0xFFU);
    value >>= 8U;
  }
  return key;
}

// The family's highest address.
wide top_of(bool ipv6) { return ipv6 ? ~wide{0} : wide{0xFFFFFFFFU}; }

// The addresses of a prefix of `length` less one (its host bits all set).
wide host_mask(bool ipv6, unsigned length) {
  const unsigned host_bits = width_of(ipv6) - length;
  return host_bits == 128 ? ~wide{0} : (wide{1} << host_bits) - 1;
}

// The prefix [first, last], or form start when the range is none.
kernel_element element_for_range(wide first, wide last, bool ipv6, std::uint64_t timeout_ms) {
  kernel_element element;
  element.ipv6 = ipv6;
  element.key = key_of(first, ipv6);
  element.timeout_ms = timeout_ms;
  element.kind = kernel_element::form::start;
  const wide span_less_one = last - first;
  // A prefix: a power of two of addresses, starting at a multiple of it.
  if (last >= first && (span_less_one & (span_less_one + 1)) == 0 && (first & span_less_one) == 0) {
    unsigned host_bits = 0;
    for (wide rest = span_less_one; rest != 0; rest >>= 1U) {
      ++host_bits;
    }
    element.kind = kernel_element::form::prefix;
    element.length = static_cast<std::uint8_t>(width_of(ipv6) - host_bits);
  }
  return element;
}

}  // namespace

bool interval_end(const kernel_element& prefix, element_key& end) {
  const wide last = value_of(prefix.key, prefix.ipv6) | host_mask(prefix.ipv6, prefix.length);
  if (last == top_of(prefix.ipv6)) {
    return false;
  }
  end = key_of(last + 1, prefix.ipv6);
  return true;
}

element_key last_address(const kernel_element& element) {
  if (element.kind != kernel_element::form::prefix) {
    return element.key;
  }
  return key_of(value_of(element.key, element.ipv6) | host_mask(element.ipv6, element.length),
                element.ipv6);
}

void read_intervals(std::vector<interval_edge> edges, bool ipv6,
                    std::vector<kernel_element>& elements) {
  // Key order, an end before a start of the same key (the end of one
  // interval where the next begins).
  std::sort(edges.begin(), edges.end(), [](const interval_edge& a, const interval_edge& b) {
    return a.key != b.key ? a.key < b.key : a.end && !b.end;
  });
  for (std::size_t at = 0; at < edges.size(); ++at) {
    const interval_edge& start = edges[at];
    if (start.end) {
      continue;  // an end that follows no start
    }
    const wide first = value_of(start.key, ipv6);
    const bool closed = at + 1 < edges.size() && edges[at + 1].end;
    if (closed) {
      const interval_edge& end = edges[++at];
      const wide past = value_of(end.key, ipv6);
      // In key order the end lies above its start: past > first.
      const kernel_element element = element_for_range(first, past - 1, ipv6, start.timeout_ms);
      elements.push_back(element);
      if (element.kind == kernel_element::form::start) {
        kernel_element piece;
        piece.ipv6 = ipv6;
        piece.key = end.key;
        piece.kind = kernel_element::form::end;
        elements.push_back(piece);
      }
    } else if (at + 1 == edges.size()) {
      elements.push_back(element_for_range(first, top_of(ipv6), ipv6, start.timeout_ms));
    } else {
      // Another start follows: this one covers up to it, which is no prefix
      // the backend adds.
      kernel_element piece;
      piece.ipv6 = ipv6;
      piece.key = start.key;
      piece.timeout_ms = start.timeout_ms;
      piece.kind = kernel_element::form::start;
      elements.push_back(piece);
    }
  }
}

void interval_index::assign(const std::vector<kernel_element>& elements) {
  prefixes_.clear();
  journal_.clear();
  for (const kernel_element& element : elements) {
    if (element.kind == kernel_element::form::prefix) {
      kernel_element kept = element;
      kept.timeout_ms = 0;
      prefixes_.insert(kept);
    }
  }
  known_ = true;
}

void interval_index::forget() {
  prefixes_.clear();
  journal_.clear();
  known_ = false;
}

const kernel_element* interval_index::overlapping(const kernel_element& prefix) const {
  // The record's prefixes do not overlap one another: only the first one
  // from `prefix`'s start on and the one before it can reach into it.
  const element_key last = last_address(prefix);
  auto next = prefixes_.lower_bound(prefix);
  if (next != prefixes_.end() && next->ipv6 == prefix.ipv6 && next->key <= last) {
    return &*next;
  }
  if (next != prefixes_.begin()) {
    const kernel_element& before = *std::prev(next);
    if (before.ipv6 == prefix.ipv6 && last_address(before) >= prefix.key) {
      return &before;
    }
  }
  return nullptr;
}

void interval_index::note(const kernel_element& prefix, bool added) {
  kernel_element kept = prefix;
  kept.timeout_ms = 0;
  if (added ? prefixes_.insert(kept).second : prefixes_.erase(kept) == 1) {
    journal_.emplace_back(kept, added);
  }
}

void interval_index::undo() {
  for (auto change = journal_.rbegin(); change != journal_.rend(); ++change) {
    if (change->second) {
      prefixes_.erase(change->first);
    } else {
      prefixes_.insert(change->first);
    }
  }
  journal_.clear();
}

}  // namespace vekdor::firewall
