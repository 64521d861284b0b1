// The whitelist's matching of exact addresses, prefixes and other texts.
#include "white_list.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "registry_fixture.hpp"

namespace vekdor {
namespace {

// One table row: a list holding just `entries` must contain each text of `inside` and no text of
// `outside`.
struct white_list_case {
  const char* name;
  // These are std::string and not char pointers because some rows carry zero bytes, which a
  // pointer would cut short.
  std::vector<std::string> entries;
  std::vector<std::string> inside;
  std::vector<std::string> outside;
};

const white_list_case cases[] = {
    {"exact IPv4 address, any spelling of it",
     {"192.0.2.7"},
     {"192.0.2.7", "::ffff:192.0.2.7", "::FFFF:c000:207"},
     {"192.0.2.6", "192.0.2.8", "192.0.2.70", "192.0.2.07"}},
    {"exact IPv6 address, compared in canonical form",
     {"2001:DB8:0:0::1"},
     {"2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:DB8:0:0::1"},
     {"2001:db8::", "2001:db8::2"}},
    {"mapped address stands for its IPv4 address",
     {"::ffff:198.51.100.1"},
     {"198.51.100.1", "::ffff:198.51.100.1"},
     {"198.51.100.2", "::198.51.100.1"}},
    {"IPv4 /8: first and last inside, neighbours outside",
     {"10.0.0.0/8"},
     {"10.0.0.0", "10.255.255.255", "10.1.2.3", "::ffff:10.200.0.1"},
     {"9.255.255.255", "11.0.0.0", "::a00:1", "10.0.0.0/8x"}},
    {"IPv4 /23 cuts inside an octet",
     {"192.0.2.0/23"},
     {"192.0.2.0", "192.0.3.255"},
     {"192.0.1.255", "192.0.4.0"}},
    {"IPv4 /32 holds one address",
     {"192.0.2.7/32"},
     {"192.0.2.7", "::ffff:192.0.2.7"},
     {"192.0.2.6", "192.0.2.8"}},
    {"IPv4 /0 holds every IPv4 address, no IPv6 one",
     {"0.0.0.0/0"},
     {"0.0.0.0", "255.255.255.255", "::ffff:203.0.113.9"},
     {"::", "2001:db8::1", "not an address"}},
    {"IPv6 /32: first and last inside, neighbours outside",
     {"2001:db8::/32"},
     {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:DB8:1::9"},
     {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db9::", "32.1.13.184"}},
    {"IPv6 /68 cuts inside the low half",
     {"2001:db8:0:1::/68"},
     {"2001:db8:0:1::", "2001:db8:0:1:fff:ffff:ffff:ffff"},
     {"2001:db8:0:0:ffff:ffff:ffff:ffff", "2001:db8:0:1:1000::"}},
    {"IPv6 /128 holds one address",
     {"2001:db8::1/128"},
     {"2001:db8::1", "2001:0db8::0001"},
     {"2001:db8::", "2001:db8::2"}},
    {"IPv6 /0 holds every IPv6 address, no IPv4 or mapped one",
     {"::/0"},
     {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::1"},
     {"192.0.2.1", "::ffff:192.0.2.1"}},
    {"prefix spelt inside ::ffff:0:0/96 is its IPv4 prefix",
     {"::ffff:10.0.0.0/104"},
     {"10.0.0.0", "10.255.255.255", "::ffff:10.9.9.9"},
     {"11.0.0.0", "9.255.255.255"}},
    {"::ffff:0:0/96 holds every IPv4 address",
     {"::ffff:0:0/96"},
     {"0.0.0.0", "255.255.255.255"},
     {"::", "::fffe:ffff:ffff"}},
    {"several lengths at once",
     {"10.0.0.0/8", "192.0.2.7", "172.16.0.0/12", "2001:db8::/32", "2001:db8:1::1"},
     {"10.1.1.1", "192.0.2.7", "172.31.255.255", "2001:db8:1::1", "2001:db8:ffff::"},
     {"172.32.0.0", "192.0.2.8", "2001:db9::1", "11.0.0.1"}},
    // Not prefixes: each stays an exact text that matches only itself.
    {"host bits set: not a prefix",
     {"10.0.0.1/8", "2001:db8::1/32", "::ffff:10.0.0.0/95"},
     {"10.0.0.1/8", "2001:db8::1/32", "::ffff:10.0.0.0/95"},
     {"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2", "10.0.0.0"}},
    {"length too long for the family",
     {"10.0.0.0/33", "2001:db8::/129"},
     {"10.0.0.0/33", "2001:db8::/129"},
     {"10.0.0.0", "10.0.0.1", "2001:db8::"}},
    {"length written in another way",
     {"10.0.0.0/08", "10.0.0.0/+8", "10.0.0.0/8 ", "10.0.0.0/ 8", "10.0.0.0/0x8", "10.0.0.0/"},
     {"10.0.0.0/08", "10.0.0.0/8 "},
     {"10.0.0.0", "10.0.0.1", "10.0.0.0/8"}},
    {"no address before the slash, or more than one slash",
     {"/8", "10.0.0.0/8/8", "10.0.0/8", " 10.0.0.0/8"},
     {"/8", "10.0.0.0/8/8", "10.0.0/8", " 10.0.0.0/8"},
     {"10.0.0.0", "10.0.0.1", "0.0.0.8"}},
    {"blank and empty texts match only themselves",
     {"", " ", " 192.0.2.7", "192.0.2.8 "},
     {"", " ", " 192.0.2.7", "192.0.2.8 "},
     {"192.0.2.7", "192.0.2.8", "  "}},
    {"a zero byte ends no address early",
     {std::string("192.0.2.7\0/8", 12), std::string("10.0.0.0/8\0", 11)},
     {std::string("192.0.2.7\0/8", 12)},
     {"192.0.2.7", "192.0.0.0", "10.0.0.1", std::string("10.0.0.1\0", 9)}},
};

TEST(WhiteListTest, MatchesExactlyTheAddressesItsEntriesHold) {
  for (const white_list_case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new list for each row, so that an entry of one row cannot make a text of another match.
    white_list list;
    for (const std::string& entry : row.entries) {
      list.add(entry);
    }
    for (const std::string& address : row.inside) {
      // EXPECT lets the loop go on, so one run reports every wrong text; the trace above adds the
      // row's name, and the quotes make blanks visible.
      EXPECT_TRUE(list.contains(address)) << "\"" << address << "\"";
    }
    for (const std::string& address : row.outside) {
      EXPECT_FALSE(list.contains(address)) << "\"" << address << "\"";
    }
  }
}

std::string ipv4_text(std::uint32_t bits) {
  const in_addr address{htonl(bits)};
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &address, text, sizeof text);
}

// `high` and `low` are the address's first and last 64 bits.
std::string ipv6_text(std::uint64_t high, std::uint64_t low) {
  in6_addr address{};
  for (int i = 0; i < 8; ++i) {
    // The highest byte goes first: i = 0 shifts by 56 and i = 7 by 0, and the cast keeps the low
    // eight bits. 0x20010DB8A5C3F00D thus starts with the bytes 20 01 0D B8.
    address.s6_addr[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
    address.s6_addr[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
  }
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET6, &address, text, sizeof text);
}

// The first `length` of `width` bits set. REQUIRES: length <= width <= 64.
std::uint64_t leading_ones(unsigned length, unsigned width) {
  // Length 0 is handled apart because shifting a 64-bit value by 64 is undefined. Otherwise the
  // left shift keeps `length` ones at the top and the right shift moves them down to `width` bits:
  // length 8, width 32 gives 0xFF00000000000000, then 0xFF000000.
  return length == 0 ? 0 : ~std::uint64_t{0} << (64 - length) >> (64 - width);
}

// Neighbours that wrap around the address space lie outside the prefix too.
TEST(WhiteListTest, EveryIpv4LengthHoldsItsFirstAndLastAddressAndNoNeighbour) {
  const std::uint32_t sample = 0xCB00714DU;  // 203.0.113.77
  for (unsigned length = 0; length <= 32; ++length) {
    SCOPED_TRACE("/" + std::to_string(length));
    const auto mask = static_cast<std::uint32_t>(leading_ones(length, 32));
    const std::uint32_t first = sample & mask;
    const std::uint32_t last = first | ~mask;
    white_list list;
    list.add(ipv4_text(first) + "/" + std::to_string(length));
    EXPECT_TRUE(list.contains(ipv4_text(first))) << ipv4_text(first);
    EXPECT_TRUE(list.contains(ipv4_text(last))) << ipv4_text(last);
    // The mapped spelling must fall under the IPv4 prefix at every length as well.
    EXPECT_TRUE(list.contains("::ffff:" + ipv4_text(last)));
    if (length > 0) {
      EXPECT_FALSE(list.contains(ipv4_text(first - 1))) << ipv4_text(first - 1);
      EXPECT_FALSE(list.contains(ipv4_text(last + 1))) << ipv4_text(last + 1);
    }
  }
}

TEST(WhiteListTest, EveryIpv6LengthHoldsItsFirstAndLastAddressAndNoNeighbour) {
  const std::uint64_t sample_high = 0x20010DB8A5C3F00DULL;
  const std::uint64_t sample_low = 0x9E3779B97F4A7C15ULL;
  for (unsigned length = 0; length <= 128; ++length) {
    SCOPED_TRACE("/" + std::to_string(length));
    // The length is shared between the halves: the high one takes up to 64 bits and the low one
    // the rest. 48 gives 48 and 0; 68 gives 64 and 4, so the low mask is 0xF000000000000000.
    const std::uint64_t high_mask = leading_ones(length < 64 ? length : 64, 64);
    const std::uint64_t low_mask = leading_ones(length > 64 ? length - 64 : 0, 64);
    const std::uint64_t first_high = sample_high & high_mask;
    const std::uint64_t first_low = sample_low & low_mask;
    const std::uint64_t last_high = first_high | ~high_mask;
    const std::uint64_t last_low = first_low | ~low_mask;
    white_list list;
    list.add(ipv6_text(first_high, first_low) + "/" + std::to_string(length));
    EXPECT_TRUE(list.contains(ipv6_text(first_high, first_low)));
    EXPECT_TRUE(list.contains(ipv6_text(last_high, last_low)));
    // /0 is left out for the same reason as in the IPv4 test: its neighbours wrap back inside.
    if (length > 0) {
      // One below the first address and one above the last, borrowing and
      // carrying across the two halves.
      const std::uint64_t below_high = first_low == 0 ? first_high - 1 : first_high;
      // The low half carries only when it is all ones. At /64 it is, so last_low + 1 becomes 0 and
      // the high half goes from ...F00D to ...F00E; on the other side first_low is 0, and the high
      // half borrows down to ...F00C.
      const std::uint64_t above_high = last_low == ~std::uint64_t{0} ? last_high + 1 : last_high;
      EXPECT_FALSE(list.contains(ipv6_text(below_high, first_low - 1)));
      EXPECT_FALSE(list.contains(ipv6_text(above_high, last_low + 1)));
    }
  }
}

TEST(WhiteListTest, EmptyListHoldsNothingAndEveryEntryMatchesItsOwnText) {
  white_list list;
  // An empty list must refuse the empty text and the zero addresses too, which a default-valued
  // entry could match by mistake.
  for (const char* text : {"", "10.0.0.1", "::", "0.0.0.0/0"}) {
    EXPECT_FALSE(list.contains(text)) << text;
  }
  // A mix of real prefixes and texts that are none. A prefix is no address, yet it must match its
  // own spelling, capitals included.
  const std::vector<std::string> entries = {"10.0.0.0/8",   "2001:DB8::/32", "::ffff:10.0.0.0/104",
                                            "192.0.2.7/32", "10.0.0.1/8",    "garbage"};
  for (const std::string& entry : entries) {
    list.add(entry);
    list.add(entry);  // a second time changes nothing
  }
  // Checked only after all entries are in, so a later entry that displaced an earlier one would
  // show.
  for (const std::string& entry : entries) {
    EXPECT_TRUE(list.contains(entry)) << entry;
  }
}

class WhiteListRegistryTest : public testing::registry_fixture {};

// The registry's whitelist is a white_list: ban and fail refuse every
// address a prefix holds, in any spelling, and run nothing for it.
TEST_F(WhiteListRegistryTest, BanAndFailRefuseEveryAddressInsideAWhitelistedPrefix) {
  auto registry = make_registry();
  registry->add_white_list(
      std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7/32", "10.0.0.1/33"});
  for (const char* inside : {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3", "2001:db8::1",
                             "2001:DB8:ffff::", "192.0.2.7", "10.0.0.1/33"}) {
    SCOPED_TRACE(inside);
    EXPECT_TRUE(registry->is_in_white_list(inside));
    EXPECT_FALSE(registry->fail(inside));
    EXPECT_FALSE(registry->ban(inside));
    // Shows that the refused ban left no record behind, beyond having returned false.
    EXPECT_FALSE(registry->is_banned(inside));
  }
  for (const char* outside : {"11.0.0.0", "9.255.255.255", "2001:db9::1", "192.0.2.8"}) {
    SCOPED_TRACE(outside);
    EXPECT_FALSE(registry->is_in_white_list(outside));
    EXPECT_TRUE(registry->ban(outside));
  }
  // The full list in order, not just the new calls: a command run for any whitelisted address in
  // the first loop would stand ahead of these four and fail the comparison.
  EXPECT_EQ(firewall.calls(), (std::vector<std::string>{
                                  "prepend deny from 11.0.0.0 to any",
                                  "prepend deny from 9.255.255.255 to any",
                                  "prepend deny from 2001:db9::1 to any",
                                  "prepend deny from 192.0.2.8 to any",
                              }));
}

}  // namespace
}  // namespace vekdor
