// The flat table of failure counters against a plain map doing the same
// steps, and the compact keys it files addresses under.
#include "failure_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace {

using vekdor::_fail;
using vekdor::detail::address_key;
using vekdor::detail::failure_table;
using vekdor::detail::key_of;
using vekdor::detail::text_of;

TEST(FailureTable, KeysNameEachAddressOnceAndGiveItsCanonicalTextBack) {
  const struct {
    const char* text;
    const char* canonical;  // "" for a text that is no address
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0:0::1", "2001:db8::1"},
      {"::", "::"},
      {"::ffff:203.0.113.5", "203.0.113.5"},           // one key for both spellings
      {"::ffff:0:203.0.113.5", "::ffff:0:cb00:7105"},  // SIIT, not mapped
      {"203.0.113.0/24", ""},
      {"203.0.113.5 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto key = key_of(c.text);
    ASSERT_EQ(key.has_value(), *c.canonical != '\0');
    if (key) {
      EXPECT_EQ(text_of(*key), c.canonical);
      EXPECT_EQ(text_of(*key), vekdor::canonical_ip(c.text));
      EXPECT_TRUE(*key_of(c.canonical) == *key);
    }
  }
}

// The IPv4 text is written by hand, not by inet_ntop: every octet value in
// every place, and random addresses, read as inet_ntop writes them.
TEST(FailureTable, IPv4TextIsInetNtopsForEveryOctet) {
  std::mt19937 random(7);
  for (std::uint32_t i = 0; i < 4 * 256 + 10000; ++i) {
    const std::uint32_t shift = 8 * (i / 256);
    const std::uint32_t address = i < 4 * 256
                                      ? (0x0a640005U & ~(0xffU << shift)) | (i % 256) << shift
                                      : static_cast<std::uint32_t>(random());
    in_addr bytes{htonl(address)};
    char expected[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &bytes, expected, sizeof expected), nullptr);
    const address_key key{0, std::uint64_t{0xffff} << 32 | address};
    ASSERT_EQ(text_of(key), expected) << std::hex << address;
  }
}

// IPv4 text is read by hand, not by inet_pton: texts of digits and dots (and
// a few other bytes) are an IPv4 key exactly when inet_pton reads them, as
// the same address.
TEST(FailureTable, IPv4TextIsReadAsInetPtonReadsIt) {
  std::mt19937 random(5);
  const std::string alphabet("0123456789....0125 x\0", 21);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const std::size_t length = random() % 18;
    for (std::size_t i = 0; i < length; ++i) {
      text += alphabet[random() % alphabet.size()];
    }
    SCOPED_TRACE(text);
    in_addr bytes{};
    const bool ipv4 =
        text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &bytes) == 1;
    const auto key = key_of(text);
    const bool read_as_ipv4 = key && key->high == 0 && key->low >> 32 == 0xffff;
    ASSERT_EQ(read_as_ipv4, ipv4);
    if (ipv4) {
      ASSERT_EQ(static_cast<std::uint32_t>(key->low), ntohl(bytes.s_addr));
      ASSERT_EQ(vekdor::canonical_ip(text), text);
    }
  }
}

// Random adds, erases and sweeps over a key space small enough that keys
// come back after they were dropped, large enough that the index grows and
// runs of collided slots form and break; after each round the table holds
// exactly what the map holds.
TEST(FailureTable, HoldsWhatAPlainMapHoldsThroughGrowthErasesAndSweeps) {
  std::mt19937 random(7);
  failure_table table;
  std::map<std::string, _fail> model;
  const auto address = [&random] {
    const unsigned n = random() % 6000;
    return n % 2 == 0 ? "10.0." + std::to_string(n / 256) + '.' + std::to_string(n % 256)
                      : "2001:db8::" + std::to_string(n);
  };
  for (int round = 0; round < 40; ++round) {
    for (int step = 0; step < 2000; ++step) {
      const std::string text = address();
      const address_key key = *key_of(text);
      switch (random() % 4) {
        case 0:
        case 1: {
          const _fail made{round * 1000 + step, 1};
          const auto [counter, added] = table.add(key, made);
          const bool model_added = model.emplace(text, made).second;
          ASSERT_EQ(added, model_added) << text;
          ++counter->count;
          ++model.at(text).count;
          break;
        }
        case 2:
          ASSERT_EQ(table.erase(key), model.erase(text) == 1) << text;
          break;
        default: {
          const _fail* found = table.find(key);
          const auto in_model = model.find(text);
          ASSERT_EQ(found != nullptr, in_model != model.end()) << text;
          if (found != nullptr) {
            EXPECT_EQ(found->count, in_model->second.count) << text;
          }
        }
      }
    }
    if (round % 10 == 9) {  // a sweeper pass: the windows of odd seconds end
      table.erase_if([](const _fail& counter) { return counter.first_fail % 2 == 1; });
      for (auto at = model.begin(); at != model.end();) {
        at = at->second.first_fail % 2 == 1 ? model.erase(at) : std::next(at);
      }
    }
    std::map<std::string, _fail> held;
    table.for_each([&held](const address_key& key, const _fail& counter) {
      held.emplace(text_of(key), counter);
    });
    ASSERT_EQ(held.size(), model.size());
    ASSERT_EQ(table.size(), model.size());
    for (const auto& [text, counter] : model) {
      ASSERT_EQ(held.count(text), 1U) << text;
      EXPECT_EQ(held.at(text).count, counter.count) << text;
      EXPECT_EQ(held.at(text).first_fail, counter.first_fail) << text;
      ASSERT_NE(table.find(*key_of(text)), nullptr) << text;
    }
  }
}

TEST(FailureTable, KeepsTheNewestWindowsAndStaysUsable) {
  failure_table table;
  for (unsigned n = 0; n < 1000; ++n) {
    table.add(*key_of("10.1." + std::to_string(n / 256) + '.' + std::to_string(n % 256)),
              _fail{static_cast<std::time_t>(n), 1});
  }
  table.keep_newest(100);
  ASSERT_EQ(table.size(), 100U);
  table.for_each(
      [](const address_key&, const _fail& counter) { EXPECT_GE(counter.first_fail, 900); });
  EXPECT_EQ(table.find(*key_of("10.1.3.131")), nullptr);  // 899, dropped
  ASSERT_NE(table.find(*key_of("10.1.3.132")), nullptr);  // 900, kept
  EXPECT_TRUE(table.add(*key_of("10.1.0.0"), _fail{5000, 1}).second);
  EXPECT_EQ(table.size(), 101U);
}

}  // namespace
