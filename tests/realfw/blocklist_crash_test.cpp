// A blocklist import killed at random moments, over the real kernel sets of
// the private namespace: the registry that starts afterwards finds the list
// whole or not applied in its store (never part of an import), and the sets
// holding exactly the stored bans.
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_function.hpp"
#include "numbered_address.hpp"
#include "real_nftables_fixture.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::testing {
namespace {

using names = std::set<std::string>;

class RealNftablesBlocklistCrash : public real_nftables_fixture {
 protected:
  // Every element of the table's four sets.
  static names all_elements() {
    const std::vector<std::string> all = all_set_elements();
    return names(all.begin(), all.end());
  }
};

// A list of addresses from numbered_address(first) on and prefixes, and the
// canonical names it bans.
std::string make_list(std::size_t first, std::size_t count, unsigned first_net, bool wide,
                      names& banned) {
  std::string text = "; test list\n";
  for (std::size_t at = first; at < first + count; ++at) {
    text += numbered_address(at) + " # entry\n";
    banned.insert(numbered_address(at));
  }
  for (unsigned net = first_net; net < first_net + 40; ++net) {
    const std::string prefix = "172.16." + std::to_string(net) + ".0/24";
    text += prefix + " ; SBL\n";
    banned.insert(prefix);
  }
  // One prefix that the other list holds narrower: a re-import replaces it.
  const std::string replaced = wide ? "172.20.0.0/24" : "172.20.0.0/25";
  const std::string v6 = wide ? "2001:db8:a::/48" : "2001:db8:b::/48";
  text += replaced + '\n' + v6 + '\n';
  banned.insert(replaced);
  banned.insert(v6);
  return text;
}

TEST_F(RealNftablesBlocklistCrash, KilledImportLeavesTheListWholeOrNotAppliedAndTheSetsAsStored) {
  names first_banned;
  names second_banned;
  const std::string first = make_list(0, 3000, 0, false, first_banned);
  const std::string second = make_list(1500, 3000, 20, true, second_banned);
  {
    auto registry = make_nft_registry();
    ASSERT_TRUE(registry->ban("192.0.2.200"));  // the host's own ban, which every import leaves
  }
  const unsigned seed = std::random_device{}();
  std::cout << "blocklist crash test: random seed " << seed << std::endl;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 400000);
  constexpr int kills = 30;
  int found_first = 0;
  int found_second = 0;
  int found_none = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    // Imports the two lists by turns until it is killed.
    const std::unique_ptr<child_program> importer =
        start_in_child([&](const std::function<void()>& ready) -> int {
          auto registry = make_nft_registry();
          ready();
          for (unsigned turn = static_cast<unsigned>(kill);; ++turn) {
            registry->import_list("drop", turn % 2 == 0 ? first : second);
          }
        });
    ASSERT_TRUE(importer->running())
        << "the importer did not start, status " << importer->wait_status();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    importer->stop(SIGKILL);
    ASSERT_EQ(importer->end_signal(), SIGKILL)
        << "the importer ended by itself, status " << importer->wait_status();

    std::unique_ptr<sentrel> restarted;
    ASSERT_NO_THROW(restarted = make_nft_registry());
    names listed;
    names stored;
    for (const ban_entry& ban : restarted->bans()) {
      stored.insert(canonical_network(ban.address));
      if (ban.source == "drop") {
        listed.insert(ban.address);
      }
    }
    ASSERT_TRUE(stored.count("192.0.2.200") != 0) << "the host's own ban was lost";
    if (listed == first_banned) {
      ++found_first;
    } else if (listed == second_banned) {
      ++found_second;
    } else if (listed.empty()) {
      ++found_none;
    } else {
      FAIL() << "the store holds part of an import: " << listed.size() << " of the list's bans";
    }
    ASSERT_EQ(all_elements(), stored) << "the sets do not hold what the store holds";
  }
  std::cout << "blocklist crash test: " << kills << " kills; the store held the first list "
            << found_first << " times, the second " << found_second << ", none " << found_none
            << std::endl;
}

}  // namespace
}  // namespace vekdor::testing
