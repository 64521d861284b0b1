/*
 * Writes the nft scripts that create the table with its four sets and input chain, and that add,
 * renew, lift or replace bans as set elements. Addresses are parsed and formatted anew, duplicates
 * are dropped, and what remains is split by family and by form (single address or prefix) into one
 * line per set that has elements. The functions only return text and report in `accepted`, rule by
 * rule, whether the address could be used. nft applies a script as one transaction, which the
 * add-then-delete and flush-then-refill sequences rely on.
 */
#include "firewall/nft_batch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <unordered_set>

#include "common/network.hpp"

namespace vekdor::firewall {

namespace {

// Plain ranges do not depend on the locale, and bytes outside ASCII are refused.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_name_character(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

constexpr std::size_t longest_table_name = 32;

// The four sets, in the order batches name them.
const set_element kinds[] = {
    {false, false, {}}, {true, false, {}}, {false, true, {}}, {true, true, {}}};

// "VERB element inet TABLE SET { a, b timeout 60s }" for the set of `kind`;
// nothing when that set has no element. `suffix` gives each element's
// suffix.
template <typename Suffix>
void append_elements(std::string& batch, const char* verb, const std::string& table,
                     const set_element& kind, const std::vector<set_element>& elements,
                     Suffix suffix) {
  // The opening words are written only when the first matching element turns up, so a set without
  // elements leaves no empty braces, which nft would refuse.
  bool first = true;
  for (std::size_t at = 0; at < elements.size(); ++at) {
    if (elements[at].ipv6 != kind.ipv6 || elements[at].prefix != kind.prefix) {
      continue;
    }
    if (first) {
      batch.append(verb)
          .append(" element inet ")
          .append(table)
          .append(" ")
          .append(set_name(kind))
          .append(" { ");
      first = false;
    } else {
      batch.append(", ");
    }
    batch.append(elements[at].text);
    suffix(batch, at);
  }
  if (!first) {
    batch.append(" }\n");
  }
}

// The elements of `rules` that element_for accepts, in order and each once
// (a second spelling of one address adds nothing), with the index of the rule
// each came from.
std::vector<set_element> elements_of(const std::vector<rule>& rules, std::vector<bool>& accepted,
                                     std::vector<std::size_t>& from) {
  std::vector<set_element> elements;
  elements.reserve(rules.size());
  accepted.assign(rules.size(), false);
  from.clear();
  from.reserve(rules.size());
  std::unordered_set<std::string> seen;
  for (std::size_t at = 0; at < rules.size(); ++at) {
    set_element element;
    if (element_for(rules[at].address, element)) {
      // Set before the duplicate check: a repeated address is accepted too, though it adds no
      // element. Rules A, invalid, A give accepted = true, false, true and from = 0, and the first
      // A decides the timeout.
      accepted[at] = true;
      if (!seen.insert(element.text).second) {
        continue;
      }
      elements.push_back(std::move(element));
      from.push_back(at);
    }
  }
  return elements;
}

void append_with_timeouts(std::string& batch, const std::string& table,
                          const std::vector<rule>& rules, std::time_t now,
                          std::vector<bool>& accepted) {
  std::vector<std::size_t> from;
  const std::vector<set_element> elements = elements_of(rules, accepted, from);
  // `at` counts elements, not rules, so `from` leads back to the rule: if rule 0 is invalid,
  // element 0 comes from rule 1.
  const auto timeout = [&](std::string& text, std::size_t at) {
    const std::time_t seconds = timeout_for(rules[from[at]], now);
    if (seconds > 0) {
      text.append(" timeout ").append(std::to_string(seconds)).append("s");
    }
  };
  for (const set_element& kind : kinds) {
    append_elements(batch, "add", table, kind, elements, timeout);
  }
}

}  // namespace

// Seconds the kernel should keep the element: what is left of the ban plus the grace, so the
// element outlasts the ban a little. With 60 seconds left the result is 60 +
// timeout_grace_seconds; an expired ban gets the grace alone. Returns 0, meaning no timeout at
// all, when the sum would pass longest_timeout_seconds; such an element stays until a batch
// removes it.
std::time_t timeout_for(const rule& ban, std::time_t now) {
  const std::time_t remaining = ban.expires_at > now ? ban.expires_at - now : 0;
  if (remaining > longest_timeout_seconds - timeout_grace_seconds) {
    return 0;
  }
  return remaining + timeout_grace_seconds;
}

bool is_safe_table_name(const std::string& name) {
  // The name is pasted unquoted into every command, so a space, brace or line break in it would
  // change the script's meaning.
  return !name.empty() && name.size() <= longest_table_name && is_ascii_letter(name.front()) &&
         std::all_of(name.begin(), name.end(), is_name_character);
}

const char* set_name(const set_element& element) {
  if (element.prefix) {
    return element.ipv6 ? ipv6_prefix_set_name : ipv4_prefix_set_name;
  }
  return element.ipv6 ? ipv6_set_name : ipv4_set_name;
}

bool element_key_for(const std::string& address, bool& ipv6, std::array<std::uint8_t, 16>& key) {
  const std::optional<network> parsed = parse_address(address);
  if (!parsed) {
    // On failure the key is zeroed but `ipv6` keeps its old value, so callers must check the
    // result first.
    key.fill(0);
    return false;
  }
  ipv6 = parsed->ipv6;
  key = parsed->bytes();
  return true;
}

std::optional<network> element_network(const std::string& address) {
  std::optional<network> parsed = parse_network(address);
  if (parsed && parsed->is_address() && address.find('/') != std::string::npos) {
    return std::nullopt;  // not a prefix; a full-length one is named as its address
  }
  return parsed;
}

bool element_for(const std::string& address, set_element& element) {
  // Text formatted anew from the parsed address or prefix: nothing of the
  // caller's.
  const std::optional<network> parsed = element_network(address);
  if (!parsed) {
    return false;
  }
  const bool prefix = !parsed->is_address();
  element.prefix = prefix;
  element.ipv6 = parsed->ipv6;
  element.text = parsed->text();
  // A prefix leaves `key` untouched; only single addresses have one.
  if (!prefix) {
    element.key = parsed->bytes();
  }
  return true;
}

// Can run again on an existing table: the add commands accept what is already there, and the sets
// keep their elements. The sets come before the rules that refer to them.
std::string setup_batch(const std::string& table) {
  const std::string in_table = " inet " + table;
  std::string batch;
  batch.append("add table").append(in_table).append("\n");
  batch.append("add set").append(in_table).append(" ").append(ipv4_set_name);
  batch.append(" { type ipv4_addr; flags timeout; }\n");
  batch.append("add set").append(in_table).append(" ").append(ipv6_set_name);
  batch.append(" { type ipv6_addr; flags timeout; }\n");
  batch.append("add set").append(in_table).append(" ").append(ipv4_prefix_set_name);
  batch.append(" { type ipv4_addr; flags interval, timeout; }\n");
  batch.append("add set").append(in_table).append(" ").append(ipv6_prefix_set_name);
  batch.append(" { type ipv6_addr; flags interval, timeout; }\n");
  const std::string chain = in_table + " " + input_chain_name;
  batch.append("add chain").append(chain);
  // Ten below the standard filter priority, so this chain sees packets before ordinary filter
  // chains; those in no set are accepted here and go on to them.
  batch.append(" { type filter hook input priority filter - 10; policy accept; }\n");
  // Without the flush, each further run would append the four drop rules again.
  batch.append("flush chain").append(chain).append("\n");
  batch.append("add rule").append(chain).append(" ip saddr @").append(ipv4_set_name);
  batch.append(" drop\n");
  batch.append("add rule").append(chain).append(" ip6 saddr @").append(ipv6_set_name);
  batch.append(" drop\n");
  batch.append("add rule").append(chain).append(" ip saddr @").append(ipv4_prefix_set_name);
  batch.append(" drop\n");
  batch.append("add rule").append(chain).append(" ip6 saddr @").append(ipv6_prefix_set_name);
  batch.append(" drop\n");
  return batch;
}

std::string deny_batch(const std::string& table, const std::vector<rule>& rules, std::time_t now,
                       std::vector<bool>& accepted) {
  std::string batch;
  // A renewed ban's element may still be in its set with the old timeout,
  // which a second add would keep: it is taken out first (added, then
  // deleted, so that one already gone is no error) and added again below.
  std::vector<rule> renewed;
  for (const rule& ban : rules) {
    if (ban.renews) {
      renewed.push_back(ban);
    }
  }
  if (!renewed.empty()) {
    // These flags are indexed by `renewed`, not by `rules`; append_with_timeouts fills the
    // caller's vector for the full list.
    std::vector<bool> ignored;
    batch = allow_batch(table, renewed, ignored);
  }
  append_with_timeouts(batch, table, rules, now, accepted);
  return batch;
}

std::string allow_batch(const std::string& table, const std::vector<rule>& rules,
                        std::vector<bool>& accepted) {
  std::vector<std::size_t> from;
  const std::vector<set_element> elements = elements_of(rules, accepted, from);
  const auto nothing = [](std::string& /*text*/, std::size_t /*at*/) {};
  std::string batch;
  for (const set_element& kind : kinds) {
    // Deleting a missing element is an error that would undo the whole script. Adding it first
    // makes the delete succeed either way, so the order of these two lines matters.
    append_elements(batch, "add", table, kind, elements, nothing);
    append_elements(batch, "delete", table, kind, elements, nothing);
  }
  return batch;
}

std::string refresh_batch(const std::string& table, const std::vector<rule>& rules, std::time_t now,
                          std::vector<bool>& accepted) {
  // Treats every rule as renewed: each element is taken out and added again with a timeout counted
  // from `now`.
  std::string batch = allow_batch(table, rules, accepted);
  append_with_timeouts(batch, table, rules, now, accepted);
  return batch;
}

std::string reconcile_batch(const std::string& table, const std::vector<rule>& rules,
                            std::time_t now, std::vector<bool>& accepted) {
  std::string batch = setup_batch(table);
  // Clears every earlier ban, so the sets end up holding exactly the accepted rules; an empty list
  // leaves them empty. Flush and refill share one transaction, so no packet meets half-filled
  // sets.
  for (const set_element& kind : kinds) {
    batch.append("flush set inet ").append(table).append(" ").append(set_name(kind)).append("\n");
  }
  append_with_timeouts(batch, table, rules, now, accepted);
  return batch;
}

}  // namespace vekdor::firewall
