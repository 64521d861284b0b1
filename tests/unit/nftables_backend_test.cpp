// The kernel-set backend over a scripted runner: which batches it runs, what
// it makes of a refused one, and what it throws. The batches' effect in the
// kernel is tested against real nftables in tests/realfw.
#include "firewall/nftables_backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "child_function.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/table_owner.hpp"

namespace vekdor::testing {
namespace {

using firewall::nftables_backend;
using firewall::rule;

// Answers each batch with the next scripted result (true once the script
// runs out) and keeps every batch it was given.
class scripted_runner final : public firewall::nft_runner {
 public:
  scripted_runner(std::vector<std::string>& batches, std::deque<bool> answers)
      : batches_(batches), answers_(std::move(answers)) {}

  bool run(const std::string& batch, std::string& error) override {
    batches_.push_back(batch);
    const bool done = answers_.empty() || answers_.front();
    if (!answers_.empty()) {
      answers_.pop_front();
    }
    if (!done) {
      error = "Error: No such file or directory";
    }
    return done;
  }

  std::string name() const override { return "scripted"; }

 private:
  std::vector<std::string>& batches_;
  std::deque<bool> answers_;
};

class NftablesBackend : public ::testing::Test {
 protected:
  // A backend whose construction (its setup batch) succeeded, with `answers`
  // for the batches after it.
  std::unique_ptr<nftables_backend> make_backend(std::deque<bool> answers = {}) {
    answers.push_front(true);
    auto backend = std::make_unique<nftables_backend>(
        "t", std::make_unique<scripted_runner>(batches, std::move(answers)),
        firewall::table_claim::none);
    batches.clear();
    return backend;
  }

  std::vector<std::string> batches;
  const std::vector<rule> two = {{"192.0.2.1", 0}, {"bad", 0}};
};

TEST_F(NftablesBackend, EachCallIsOneBatchAndInvalidAddressesRunNothing) {
  auto backend = make_backend();
  EXPECT_EQ(backend->deny(two), (std::vector<bool>{true, false}));
  EXPECT_EQ(backend->allow(two), (std::vector<bool>{true, false}));
  EXPECT_EQ(batches.size(), 2U);
  EXPECT_EQ(backend->deny({{"bad", 0}}), std::vector<bool>{false});
  EXPECT_EQ(backend->allow({}), std::vector<bool>{});
  EXPECT_EQ(batches.size(), 2U) << "nothing to change runs no batch";
}

// A change of both kinds is one transaction, its removals first. A prefix
// that takes the place of one it overlaps goes in a second, after the
// removal: nft's check of a batch's intervals does not see the batch's own
// deletions.
TEST_F(NftablesBackend, ChangeOfBothKindsIsOneBatchRemovalsFirst) {
  auto backend = make_backend();
  const auto [denied, allowed] =
      backend->change({{"198.51.100.0/24", 0}, {"bad", 0}}, {{"203.0.113.0/25", 0}});
  EXPECT_EQ(denied, (std::vector<bool>{true, false}));
  EXPECT_EQ(allowed, std::vector<bool>{true});
  ASSERT_EQ(batches.size(), 1U);
  const std::size_t removal = batches[0].find("delete element");
  const std::size_t addition = batches[0].rfind("198.51.100.0/24");
  ASSERT_NE(removal, std::string::npos) << batches[0];
  ASSERT_NE(addition, std::string::npos) << batches[0];
  EXPECT_LT(removal, addition) << batches[0];

  batches.clear();
  for (const char* wider : {"203.0.113.0/24", "203.0.113.0/26", "2001:db8::/32"}) {
    const std::vector<rule> narrower = {{"203.0.113.0/25", 0}, {"2001:db8:1::/48", 0}};
    backend->change({{wider, 0}}, narrower);
  }
  ASSERT_EQ(batches.size(), 6U) << "each overlap: the removal, then the addition";
  EXPECT_EQ(batches[0].find("203.0.113.0/24"), std::string::npos);
  EXPECT_NE(batches[1].find("203.0.113.0/24"), std::string::npos);
}

TEST_F(NftablesBackend, RefusedBatchIsTriedOnceMoreBehindTheSetup) {
  auto backend = make_backend({false, true});
  EXPECT_EQ(backend->deny(two), (std::vector<bool>{true, false}));
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[1], firewall::setup_batch("t") + batches[0]);
}

TEST_F(NftablesBackend, TwiceRefusedBatchFailsEveryRule) {
  auto backend = make_backend({false, false, false, false});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(backend->deny(two), (std::vector<bool>{false, false}));
  EXPECT_EQ(backend->allow(two), (std::vector<bool>{false, false}));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("sentrel: nftables table inet t: Error: No such file or directory"),
            std::string::npos)
      << said;
}

TEST_F(NftablesBackend, FailedSetupOrReconcileThrowsWithNftsReason) {
  try {
    nftables_backend backend("t", std::make_unique<scripted_runner>(batches, std::deque{false}),
                             firewall::table_claim::none);
    ADD_FAILURE() << "constructed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
    EXPECT_STREQ(error.what(),
                 "sentrel: cannot set up nftables table inet t through scripted: Error: No such "
                 "file or directory: Operation not permitted");
  }
  auto backend = make_backend({false});
  EXPECT_THROW(backend->reconcile({}), std::system_error);
}

// A build without libnftables has no in-process runner: a backend given none
// is refused, never left to run a batch through a null one.
TEST_F(NftablesBackend, MissingRunnerIsRefused) {
  try {
    nftables_backend backend("t", nullptr);
    ADD_FAILURE() << "constructed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
    EXPECT_NE(std::string(error.what()).find("no way to run nft batches"), std::string::npos)
        << error.what();
  }
}

// A table has one owner per network namespace: a second backend on it
// refuses before it runs anything, and the claim ends with its owner, also
// when the owning process dies without a word.
TEST_F(NftablesBackend, SecondOwnerOfATableRefusesBeforeRunningAnything) {
  const std::string table = "claim_" + std::to_string(::getpid());
  auto first = std::make_unique<nftables_backend>(
      table, std::make_unique<scripted_runner>(batches, std::deque<bool>{}));
  batches.clear();
  try {
    nftables_backend second(table, std::make_unique<scripted_runner>(batches, std::deque<bool>{}));
    ADD_FAILURE() << "a second owner was constructed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::address_in_use);
    EXPECT_NE(std::string(error.what()).find("table inet " + table + " is in use"),
              std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(batches.empty()) << "the refused backend ran a batch";

  first.reset();
  // The test process has no other thread: the child claims, then dies.
  const program_result died = run_in_child([&] {
    const firewall::table_owner claim(table);
    ::raise(SIGKILL);
    return 1;
  });
  ASSERT_EQ(died.signal, SIGKILL) << died.err;
  EXPECT_NO_THROW(firewall::table_owner{table}) << "a dead owner's claim outlived it";
}

}  // namespace
}  // namespace vekdor::testing
