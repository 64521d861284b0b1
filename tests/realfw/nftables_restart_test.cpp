// A restart over the kernel sets against the real nftables of the private
// namespace: a clean end leaves a record of the sets beside the store, and
// the next start trusts it (reading nothing back) only when nothing can have
// changed the sets since; every way the record could be wrong sends the
// start through the full read-back, which leaves the sets equal to the store.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "firewall/nft_netlink.hpp"
#include "firewall/nft_runner.hpp"
#include "firewall/nftables_backend.hpp"
#include "live_firewall.hpp"
#include "live_nftables.hpp"
#include "machine_needs.hpp"
#include "real_nftables_fixture.hpp"
#include "sentrel_test_peer.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

using strings = std::vector<std::string>;
using firewall::nftables_backend;
using path = nftables_backend::reconcile_path;

constexpr const char* table = "sentrel";

// The record is written over netlink only; the table is set up through
// libnftables and the sets are read with the nft command.
class netlink_fixture : public real_nftables_fixture {
 protected:
  void SetUp() override {
    real_nftables_fixture::SetUp();
    if (!firewall::make_library_runner() || !firewall::make_netlink(table)) {
      GTEST_SKIP() << "needs libnftables, libnftnl and libmnl: the library is built without them";
    }
  }
};

class RealNftablesRestart : public netlink_fixture {
 protected:
  static path reconciled(sentrel& registry) {
    return dynamic_cast<nftables_backend&>(sentrel_test_peer::firewall_backend(registry))
        .last_reconcile();
  }

  // The addresses (not prefixes) of the store's lines, as the sets name
  // them, sorted as banned_elements lists them (IPv4 first).
  strings stored() const {
    strings ipv4;
    strings ipv6;
    for (const std::string& line : read_lines(store)) {
      const std::string address = canonical_ip(line.substr(0, line.find('-')));
      if (address.empty()) {
        continue;  // a prefix: banned_elements lists the address sets only
      }
      (address.find(':') == std::string::npos ? ipv4 : ipv6).push_back(address);
    }
    std::sort(ipv4.begin(), ipv4.end());
    std::sort(ipv6.begin(), ipv6.end());
    ipv4.insert(ipv4.end(), ipv6.begin(), ipv6.end());
    return ipv4;
  }

  bool has_record() const { return ::access(record.c_str(), F_OK) == 0; }

  const std::string record = store + ".nft-state";
};

// Bans, a lift, a renewal and a sweeper pass between clean restarts: each
// restart trusts the record, reads nothing back, and finds the sets holding
// exactly the stored bans; the record is gone once the registry has started.
TEST_F(RealNftablesRestart, CleanRestartTrustsTheRecordAndTheSetsHoldTheStore) {
  auto registry = make_nft_registry();
  EXPECT_EQ(reconciled(*registry), path::read_back) << "no record at the first start";
  for (const char* address :
       {"192.0.2.1", "192.0.2.2", "2001:db8::1", "::ffff:198.51.100.3", "203.0.113.0/24"}) {
    ASSERT_TRUE(registry->ban(address)) << address;
  }
  ASSERT_TRUE(registry->lift("192.0.2.2"));
  registry.reset();
  EXPECT_TRUE(has_record());

  registry = make_nft_registry();
  EXPECT_EQ(reconciled(*registry), path::record);
  EXPECT_FALSE(has_record()) << "a crash from here on must not find it";
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "198.51.100.3", "2001:db8::1"}));
  EXPECT_EQ(set_elements(table, "banned_ipv4_nets"), strings{"203.0.113.0/24"});
  EXPECT_TRUE(registry->is_banned("198.51.100.3"));
  EXPECT_TRUE(registry->is_banned("203.0.113.77"));
  // A prefix change after a trusted record reads the interval sets first.
  ASSERT_TRUE(registry->ban("2001:db8:1:2::/64"));
  ASSERT_TRUE(registry->lift("2001:db8:1:2::/64"));

  // The chain of transactions goes on from the trusted record.
  ASSERT_TRUE(registry->ban("192.0.2.9"));
  ASSERT_TRUE(registry->lift("2001:db8::1"));
  sentrel_test_peer::keep_firewall_timeouts(*registry);
  sentrel_test_peer::lift_expired_bans(*registry);
  registry.reset();
  registry = make_nft_registry();
  EXPECT_EQ(reconciled(*registry), path::record);
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "192.0.2.9", "198.51.100.3"}));
  EXPECT_EQ(set_elements(table, "banned_ipv4_nets"), strings{"203.0.113.0/24"});
  EXPECT_EQ(set_elements(table, "banned_ipv6_nets"), strings{});
}

// What happens between a clean end and the next start, and the check of
// the record that catches it: each case reads the sets back and leaves them
// equal to the store.
struct fall_back_case {
  const char* name;
  const char* reason;  // part of the line the start says on standard error
  std::function<void()> between;
};

TEST_F(RealNftablesRestart, RestartReadsTheSetsBackWhenTheRecordCannotVouchForThem) {
  const std::string other_store = dir.file("other.db");
  const std::string saved = dir.file("saved");
  const fall_back_case cases[] = {
      {"another program's transaction, elsewhere in the namespace", "generation",
       [] { shell_output("nft add table inet someone_else"); }},
      {"an element deleted behind the registry's back", "generation",
       [] { shell_output("nft delete element inet sentrel banned_ipv4 '{ 192.0.2.1 }'"); }},
      {"a set flushed", "generation",
       [] { shell_output("nft flush set inet sentrel banned_ipv6"); }},
      {"the table deleted (the start's setup makes it anew, empty)", "generation",
       [] { shell_output("nft delete table inet sentrel"); }},
      {"the store edited", "other bans",
       [this] {
         write_file(store,
                    read_file(store) + "198.51.100.9-" + std::to_string(std::time(nullptr)) + "\n");
       }},
      {"a stale record: the store and record of an earlier run restored", "generation",
       [&] {
         write_file(saved + ".db", read_file(store));
         write_file(saved + ".state", read_file(record));
         auto later = make_nft_registry();
         ASSERT_TRUE(later->lift("192.0.2.1"));
         later.reset();
         write_file(store, read_file(saved + ".db"));
         write_file(record, read_file(saved + ".state"));
       }},
      {"a registry of another store on the same table", "generation",
       [&] {
         write_file(other_store, "203.0.113.50-" + std::to_string(std::time(nullptr)) + "\n");
         make_nft_registry(other_store).reset();
         ::unlink((other_store + ".nft-state").c_str());
       }},
      {"a crash after the start: the kernel took a ban the store never got", nullptr,
       [this] {
         const pid_t child = ::fork();
         if (child == 0) {
           // Nothing of the test's runs here: the registry, one element, and
           // an end without destructors.
           auto crashing = make_nft_registry();
           shell_output("nft add element inet sentrel banned_ipv4 '{ 203.0.113.77 }'");
           ::_exit(0);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
      {"a record that is not one", "not a record",
       [this] { write_file(record, "sentrel nft-state 1\njunk\n"); }},
  };
  for (const fall_back_case& each : cases) {
    SCOPED_TRACE(each.name);
    shell_output("nft delete table inet sentrel 2>/dev/null || true");
    write_file(store, "");
    ::unlink(record.c_str());
    {
      auto first = make_nft_registry();
      for (const char* address : {"192.0.2.1", "192.0.2.2", "2001:db8::1"}) {
        ASSERT_TRUE(first->ban(address)) << address;
      }
    }
    ASSERT_TRUE(has_record());
    each.between();
    ::testing::internal::CaptureStderr();
    auto registry = make_nft_registry();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reconciled(*registry), path::read_back);
    EXPECT_EQ(banned_elements(), stored());
    if (each.reason != nullptr) {
      EXPECT_NE(said.find("reading the sets back"), std::string::npos) << said;
      EXPECT_NE(said.find(each.reason), std::string::npos) << said;
    }
    registry.reset();
    shell_output("nft delete table inet someone_else 2>/dev/null || true");
  }
}

// The backend alone, where the registry cannot reach: a clock stepped back
// while the host program was down, a batch the kernel refused, and the text
// path, which never writes a record.
class RealNftablesRecord : public netlink_fixture {
 protected:
  std::unique_ptr<nftables_backend> make_backend(
      std::unique_ptr<firewall::nft_netlink> netlink = firewall::make_netlink(table)) {
    return std::make_unique<nftables_backend>(table, firewall::make_library_runner(),
                                              firewall::table_claim::exclusive, std::move(netlink),
                                              record);
  }

  bool has_record() const { return ::access(record.c_str(), F_OK) == 0; }

  const std::string record = dir.file("sentrel.db.nft-state");
  const std::time_t hour = std::time(nullptr) + 3600;
  const std::vector<firewall::rule> bans{{"192.0.2.1", hour}, {"2001:db8::1", hour}};
};

std::time_t stepped_back() { return std::time(nullptr) - 1000; }
std::time_t stepped_forward() { return std::time(nullptr) + 1000; }

// A wall clock stepped back (by more than half the grace) while the host
// program was down: the elements' timeouts, relative, would end before the
// bans by the new clock; the start reads the sets back and gives them fresh
// timeouts. A clock stepped forward only makes the elements outlive their
// bans (the sweeper lifts them): the record holds.
TEST_F(RealNftablesRecord, WallClockSteppedBackWhileDownSendsTheStartToTheReadBack) {
  {
    auto first = make_backend();
    first->reconcile({});
    ASSERT_EQ(first->deny(bans), (std::vector<bool>{true, true}));
    first->leave(bans);
  }
  ASSERT_TRUE(has_record());
  auto backend = make_backend();
  backend->use_wall_clock(stepped_back);
  backend->reconcile(bans);
  EXPECT_EQ(backend->last_reconcile(), path::read_back);
  const std::string listing = table_listing();
  EXPECT_NE(listing.find("192.0.2.1 timeout 1h26m"), std::string::npos) << listing;
  EXPECT_NE(listing.find("2001:db8::1 timeout 1h26m"), std::string::npos) << listing;
  backend->leave(bans);
  backend.reset();

  backend = make_backend();
  backend->use_wall_clock(stepped_forward);
  backend->reconcile(bans);
  EXPECT_EQ(backend->last_reconcile(), path::record);
  EXPECT_FALSE(backend->timeouts_behind());
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "2001:db8::1"}));
}

// Passes everything to the real channel, but refuses every batch while
// `refuse` is set, as the kernel does one it cannot take.
class refusing_netlink final : public firewall::nft_netlink {
 public:
  explicit refusing_netlink(bool& refuse) : real_(firewall::make_netlink(table)), refuse_(refuse) {}
  bool apply(const step* steps, std::size_t count, std::string& error,
             std::uint32_t only_at) override {
    if (refuse_) {
      error = "refused for the test";
      return false;
    }
    return real_->apply(steps, count, error, only_at);
  }
  bool list(std::vector<firewall::kernel_element>& elements, std::string& error,
            sets which) override {
    return real_->list(elements, error, which);
  }
  bool generation(std::uint32_t& generation, std::string& error) override {
    return real_->generation(generation, error);
  }
  bool handles(firewall::table_handles& handles, std::string& error) override {
    return real_->handles(handles, error);
  }
  std::uint64_t namespace_cookie() const override { return real_->namespace_cookie(); }

 private:
  std::unique_ptr<firewall::nft_netlink> real_;
  bool& refuse_;
};

// The last batch failed: the registry keeps the ban's record all the same
// (the next start puts it in force), so the sets do not hold what it
// records. No record is left, and the next start reads back and adds it.
TEST_F(RealNftablesRecord, FailedBatchLeavesNoRecord) {
  bool refuse = false;
  {
    auto backend = make_backend(std::make_unique<refusing_netlink>(refuse));
    backend->reconcile({bans[0]});
    refuse = true;
    EXPECT_EQ(backend->deny({bans[1]}), std::vector<bool>{false});
    backend->leave(bans);
  }
  EXPECT_FALSE(has_record());
  auto backend = make_backend();
  backend->reconcile(bans);
  EXPECT_EQ(backend->last_reconcile(), path::read_back);
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "2001:db8::1"}));
}

// Without netlink (a host program without CAP_NET_ADMIN goes through sudo
// and nft text) the generation cannot be read: no record is written, and one
// found is deleted unread and the sets are filled anew.
TEST_F(RealNftablesRecord, TextPathWritesNoRecordAndTrustsNone) {
  {
    auto backend = make_backend();
    backend->reconcile(bans);
    backend->leave(bans);
  }
  ASSERT_TRUE(has_record());
  {
    auto backend = make_backend(nullptr);
    EXPECT_FALSE(has_record()) << "taken at construction";
    backend->reconcile(bans);
    EXPECT_EQ(backend->last_reconcile(), path::text);
    ASSERT_EQ(backend->deny({{"198.51.100.1", hour}}), std::vector<bool>{true});
    backend->leave(bans);
  }
  EXPECT_FALSE(has_record());
  EXPECT_EQ(banned_elements(), (strings{"192.0.2.1", "198.51.100.1", "2001:db8::1"}));
}

}  // namespace
}  // namespace vekdor::testing
