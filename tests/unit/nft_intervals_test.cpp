// Prefixes as the kernel's interval set holds them: the end element each is
// sent with, the elements a dump lists paired back into prefixes (in the
// kernel's order, as seen in a private namespace), the backend's record of
// the interval sets, and the difference a reconcile makes of them.
#include "firewall/nft_intervals.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "common/network.hpp"
#include "nft_difference.hpp"

namespace {

using vekdor::firewall::element_key;
using vekdor::firewall::interval_edge;
using vekdor::firewall::kernel_element;
using vekdor::firewall::nft_netlink;
using form = kernel_element::form;

// The check is EXPECT because gtest's ASSERT can only return from a function that returns void. A
// text that does not parse fails the test but still gives an all-zero key, so the caller runs on.
element_key key_of(const std::string& address) {
  const std::optional<vekdor::network> parsed = vekdor::parse_network(address);
  EXPECT_TRUE(parsed) << address;
  return parsed ? parsed->bytes() : element_key{};
}

// A bare address fails the expectation, since the element is always marked as form::prefix. The
// default timeout of 0 is what text_of prints without a " ~T" suffix.
kernel_element prefix(const std::string& text, std::uint64_t timeout_ms = 0) {
  const std::optional<vekdor::network> parsed = vekdor::parse_network(text);
  EXPECT_TRUE(parsed && !parsed->is_address()) << text;
  kernel_element element;
  element.ipv6 = parsed->ipv6;
  element.key = parsed->bytes();
  element.kind = form::prefix;
  // The narrowing loses nothing: a prefix length is at most 128.
  element.length = static_cast<std::uint8_t>(parsed->length);
  element.timeout_ms = timeout_ms;
  return element;
}

std::string text_of(const element_key& key, bool ipv6) {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminating null. For
  // IPv4, inet_ntop reads just the first four bytes of the key, so an IPv4 address has to lie at
  // the front of it.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, key.data(), text, sizeof text);
  return text;
}

// "10.0.0.0/24", "start 10.0.0.5", "end 10.0.0.10", with " ~T" for a
// timeout of T ms.
std::string text_of(const kernel_element& element) {
  std::string text;
  if (element.kind == form::address) {
    text = text_of(element.key, element.ipv6);
  } else if (element.kind == form::prefix) {
    text = text_of(element.key, element.ipv6) + "/" + std::to_string(element.length);
  } else {
    // A start and an end can share one key, as touching prefixes do, so the word in front is what
    // tells them apart in the expected texts.
    text = (element.kind == form::start ? "start " : "end ") + text_of(element.key, element.ipv6);
  }
  return element.timeout_ms > 0 ? text + " ~" + std::to_string(element.timeout_ms) : text;
}

TEST(NftIntervals, APrefixEndsAtTheFirstAddressPastItOrNowhereAtTheTop) {
  struct case_ {
    const char* prefix;
    const char* end;  // null: the start alone
  };
  // The rows take the carry across byte and group borders: 2001:db8:ffff:ffff::/64 carries through
  // two full groups to 2001:db9::. The null rows run from the smallest prefix at the top, a /31 or
  // /127, to the whole space.
  const case_ cases[] = {
      {"10.0.0.0/24", "10.0.1.0"},
      {"203.0.113.128/25", "203.0.114.0"},
      {"127.0.0.0/8", "128.0.0.0"},
      {"0.0.0.0/1", "128.0.0.0"},
      {"255.255.255.0/24", nullptr},
      {"255.255.255.254/31", nullptr},
      {"128.0.0.0/1", nullptr},
      {"0.0.0.0/0", nullptr},
      {"2001:db8:1:2::/64", "2001:db8:1:3::"},
      {"2001:db8:ffff:ffff::/64", "2001:db9::"},
      {"::/1", "8000::"},
      {"ffff::/16", nullptr},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127", nullptr},
      {"::/0", nullptr},
  };
  for (const case_& each : cases) {
    SCOPED_TRACE(each.prefix);
    const kernel_element element = prefix(each.prefix);
    element_key end{};
    // ASSERT leaves the whole test at the first row that disagrees, because the key in end means
    // something only when interval_end returned true.
    ASSERT_EQ(vekdor::firewall::interval_end(element, end), each.end != nullptr);
    if (each.end != nullptr) {
      EXPECT_EQ(text_of(end, element.ipv6), each.end);
    }
  }
  EXPECT_EQ(text_of(vekdor::firewall::last_address(prefix("10.0.0.0/24")), false), "10.0.0.255");
  EXPECT_EQ(text_of(vekdor::firewall::last_address(prefix("::/0")), true),
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

// Each row's edges are as the kernel's dump lists them: highest key first,
// a start ("S") before an end ("E") of the same key, the timeout on starts.
TEST(NftIntervals, DumpedEdgesPairIntoPrefixesAndPiecesOfAnythingElse) {
  struct case_ {
    const char* name;
    bool ipv6;
    std::vector<const char*> edges;  // "S 10.0.0.0 ~60000", "E 10.0.1.0"
    std::vector<std::string> read;   // sorted as text_of gives them
  };
  const case_ cases[] = {
      {"one prefix, its timeout from its start",
       false,
       {"E 10.0.1.0", "S 10.0.0.0 ~59996"},
       {"10.0.0.0/24 ~59996"}},
      {"touching prefixes: an end and a start of one key",
       false,
       {"E 10.0.2.0", "S 10.0.1.0", "E 10.0.1.0", "S 10.0.0.0"},
       {"10.0.0.0/24", "10.0.1.0/24"}},
      {"a start alone at the top is the prefix that reaches it",
       false,
       {"S 255.255.255.0 ~70000", "E 10.0.1.0", "S 10.0.0.0"},
       {"10.0.0.0/24", "255.255.255.0/24 ~70000"}},
      {"the whole space", false, {"S 0.0.0.0"}, {"0.0.0.0/0"}},
      {"nft's end at zero covers nothing",
       false,
       {"E 10.0.1.0", "S 10.0.0.0", "E 0.0.0.0"},
       {"10.0.0.0/24"}},
      {"an expired start leaves its end listed: no interval",
       false,
       {"E 10.0.3.0", "E 10.0.1.0", "S 10.0.0.0"},
       {"10.0.0.0/24"}},
      {"a range that is no prefix comes back as its pieces",
       false,
       {"E 10.0.0.10", "S 10.0.0.5 ~1000"},
       {"end 10.0.0.10", "start 10.0.0.5 ~1000"}},
      {"a range of one address reads as a /32, which no ban names",
       false,
       {"E 192.0.2.2", "S 192.0.2.1"},
       {"192.0.2.1/32"}},
      {"a start that another start follows is a piece",
       false,
       {"E 10.0.2.0", "S 10.0.1.0", "S 10.0.0.0"},
       {"10.0.1.0/24", "start 10.0.0.0"}},
      {"an open start not aligned to the top is a piece",
       false,
       {"S 10.0.0.0"},
       {"start 10.0.0.0"}},
      {"IPv6 prefixes, the top one open",
       true,
       {"S ffff:: ~90000", "E 2001:db8:0:1::", "S 2001:db8:: ~80000", "E ::"},
       {"2001:db8::/64 ~80000", "ffff::/16 ~90000"}},
      {"the whole IPv6 space", true, {"S ::"}, {"::/0"}},
  };
  for (const case_& each : cases) {
    SCOPED_TRACE(each.name);
    std::vector<interval_edge> edges;
    // The loop variable is a std::string made from each const char*, which gives the find and
    // substr used below.
    for (const std::string edge : each.edges) {
      interval_edge read;
      read.end = edge[0] == 'E';
      const std::size_t tilde = edge.find(" ~");
      read.key = key_of(edge.substr(2, tilde == std::string::npos ? std::string::npos : tilde - 2));
      if (tilde != std::string::npos) {
        read.timeout_ms = std::stoull(edge.substr(tilde + 2));
      }
      edges.push_back(read);
    }
    std::vector<kernel_element> elements;
    vekdor::firewall::read_intervals(edges, each.ipv6, elements);
    std::vector<std::string> texts;
    for (const kernel_element& element : elements) {
      EXPECT_EQ(element.ipv6, each.ipv6);
      texts.push_back(text_of(element));
    }
    // Sorting keeps the order in which read_intervals gives its elements out of the comparison.
    // The expected lists are in text order, so "end" comes before "start" and IPv4 digits before
    // both.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, each.read);
  }
}

// The record is unknown until assign fills it and again after forget. In between, note makes a
// change, undo takes back the changes since the last settle, and settle makes them final.
TEST(NftIntervals, RecordFindsOverlapsAndUndoesItsChanges) {
  vekdor::firewall::interval_index record;
  EXPECT_FALSE(record.known());
  record.assign({prefix("10.0.1.0/24", 5000), prefix("203.0.113.0/25"), prefix("2001:db8::/64")});
  ASSERT_TRUE(record.known());
  EXPECT_TRUE(record.holds(prefix("10.0.1.0/24"))) << "the timeout plays no part";
  EXPECT_FALSE(record.holds(prefix("10.0.1.0/25")));
  struct case_ {
    const char* prefix;
    const char* overlaps;  // null: none
  };
  const case_ cases[] = {
      {"10.0.0.0/24", nullptr},           {"10.0.2.0/24", nullptr},
      {"10.0.0.0/23", "10.0.1.0/24"},     {"10.0.1.128/25", "10.0.1.0/24"},
      {"10.0.0.0/8", "10.0.1.0/24"},      {"0.0.0.0/0", "10.0.1.0/24"},
      {"203.0.113.128/25", nullptr},      {"203.0.113.0/24", "203.0.113.0/25"},
      {"2001:db8:0:1::/64", nullptr},     {"2001:db8::/32", "2001:db8::/64"},
      {"2001:db8::/80", "2001:db8::/64"}, {"ffff::/16", nullptr},
      {"128.0.0.0/1", "203.0.113.0/25"},  {"::/0", "2001:db8::/64"},
  };
  for (const case_& each : cases) {
    SCOPED_TRACE(each.prefix);
    const kernel_element* other = record.overlapping(prefix(each.prefix));
    EXPECT_EQ(other == nullptr ? std::string("none") : text_of(*other),
              each.overlaps == nullptr ? "none" : each.overlaps);
  }

  record.note(prefix("10.0.1.0/24"), false);
  record.note(prefix("10.0.0.0/23"), true);
  record.note(prefix("10.0.0.0/23"), true);  // no change: nothing to undo
  EXPECT_TRUE(record.holds(prefix("10.0.0.0/23")));
  record.undo();
  EXPECT_TRUE(record.holds(prefix("10.0.1.0/24")));
  EXPECT_FALSE(record.holds(prefix("10.0.0.0/23")));
  record.note(prefix("10.0.0.0/24"), true);
  record.settle();
  record.undo();
  EXPECT_TRUE(record.holds(prefix("10.0.0.0/24"))) << "settled changes stay";
  record.forget();
  EXPECT_FALSE(record.known());
}

// The reconcile's view of prefixes: a prefix inside a wider one of the
// same rules is in force through it; one read back with another end, or a
// range that is no prefix, is taken out before the wanted one goes in.
TEST(NftIntervals, ReconcileReplacesAPrefixWithTheWrongEndAndDropsNestedOnes) {
  // A fixed time makes the timeouts exact. Each comes out 600 s longer than the time left: 60 s
  // gives 660000 ms and 7200 s gives 7800000 ms.
  const std::time_t now = 1000000;
  const std::vector<vekdor::firewall::rule> rules = {{"10.0.0.0/24", now + 60},
                                                     {"10.0.0.128/25", now + 7200},
                                                     {"192.0.2.1", now + 60},
                                                     {"2001:db8::/64", now + 60},
                                                     {"10.0.0.0/32", now + 60}};
  std::vector<bool> accepted;
  const std::vector<kernel_element> wanted =
      vekdor::firewall::wanted_elements(rules, now, accepted);
  // There is one flag per rule, in the order of the rules. The nested /25 counts as accepted
  // although it gets no element of its own; the /32 is refused.
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, false}));
  std::vector<std::string> texts;
  for (const kernel_element& element : wanted) {
    texts.push_back(text_of(element));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1 ~660000", "10.0.0.0/24 ~7800000",
                                             "2001:db8::/64 ~660000"}))
      << "the /25 is inside the /24, which takes its longer timeout";

  // A lone start, as read_intervals gives for a range that is no prefix. Nothing wanted matches
  // it, so it has to be removed.
  kernel_element piece;
  piece.kind = form::start;
  piece.key = key_of("10.9.0.5");
  std::vector<kernel_element> present = {prefix("10.0.0.0/25", 7800000), piece,
                                         prefix("2001:db8::/64", 660000)};
  const std::vector<nft_netlink::step> steps = vekdor::firewall::difference_steps(wanted, present);
  std::vector<std::string> done;
  for (const nft_netlink::step& step : steps) {
    done.push_back((step.what == nft_netlink::verb::add ? "+" : "-") + text_of(step.element));
  }
  // Removals come before additions: the old /25 lies inside the new /24, and the two cannot be in
  // the interval set together.
  EXPECT_EQ(done, (std::vector<std::string>{"-10.0.0.0/25 ~7800000", "-start 10.9.0.5",
                                            "+192.0.2.1 ~660000", "+10.0.0.0/24 ~7800000"}));
}

}  // namespace
