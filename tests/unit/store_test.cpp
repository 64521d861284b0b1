// The ban store across registries: what loads, what is refused, and how a
// rewrite replaces the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "conversion_error.hpp"
#include "never_expires.hpp"
#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"

namespace vekdor::testing {
namespace {

class StoreTest : public registry_fixture {};

TEST_F(StoreTest, LoadsEveryLineAsWrittenAndRunsNothing) {
  write_file(store, "192.0.2.1-100\n2001:db8::1-200\n192.0.2.1-300\n192.0.2.9-400trailing");
  auto registry = make_registry(never_expires_minutes);
  const std::vector<_ban> bans = sentrel_test_peer::banned(*registry);
  ASSERT_EQ(bans.size(), 3U);
  EXPECT_EQ(bans[0].ip, "192.0.2.1");  // a repeat merges: the later expiry, the first place
  EXPECT_EQ(bans[0].banned_at, 300);
  EXPECT_EQ(bans[1].ip, "2001:db8::1");
  EXPECT_EQ(bans[2].ip, "192.0.2.9");  // last line without a line feed
  EXPECT_EQ(bans[2].banned_at, 400);
  EXPECT_TRUE(firewall.calls().empty());
  // A loaded ban counts as banned: banning it again runs nothing.
  EXPECT_TRUE(registry->ban("192.0.2.9"));
  EXPECT_TRUE(firewall.calls().empty());
}

TEST_F(StoreTest, MissingStoreStartsEmpty) {
  auto registry = make_registry();
  EXPECT_TRUE(sentrel_test_peer::banned(*registry).empty());
  EXPECT_FALSE(file_exists(store));
}

TEST_F(StoreTest, MalformedStoreRefusesToStart) {
  struct bad_store {
    std::string contents;
    bool out_of_range;
  };
  const bad_store cases[] = {
      {"192.0.2.1-\n", false},                     // no time after the "-"
      {"192.0.2.1-100\n192.0.2.2\n", false},       // a second line with no "-"
      {"1766400000\n", false},                     // no "-", though it starts with a number
      {"192.0.2.1-100\n\n", false},                // a blank line
      {"192.0.2.1-soon\n", false},                 // a time that is not a number
      {"192.0.2.1-99999999999999999999\n", true},  // a time past 64 bits
  };
  for (const bad_store& c : cases) {
    write_file(store, c.contents);
    expect_conversion_error([&] { make_registry(); }, c.out_of_range, c.contents);
    EXPECT_EQ(read_file(store), c.contents);  // a refused store is left alone
  }
}

TEST_F(StoreTest, TornLastLineIsDroppedAndAnyOtherLastLineCounts) {
  struct last_line {
    std::string text;       // the file's last line, without a line feed
    std::string rewritten;  // how the loaded list writes it; empty when dropped
  };
  const last_line cases[] = {
      {"192.0.2.9-400", "192.0.2.9-400\n"},          // reads: counts, as it always has
      {"192.0.2.9-400trailing", "192.0.2.9-400\n"},  // reads the first form's way
      {"192.0.2.9-@400,4000000000", "192.0.2.9-@400,4000000000\n"},  // the second form
      {"192.0.2.9-", ""},                                            // cut after the "-"
      {"192.0.2.9", ""},                                             // cut inside the address
      {"192.0.2.9-@400", ""},                                        // cut before the expiry
      {"192.0.2.9-@400,", ""},                                       // cut after the ","
      {"192.0.2.9-99999999999999999999", ""},                        // cut or not, it does not read
      {std::string("\0\0\0\0", 4), ""},                              // a power cut's zeros
  };
  for (const last_line& c : cases) {
    SCOPED_TRACE(c.text);
    const bool counts = !c.rewritten.empty();
    firewall.set_empty();
    write_file(store, "192.0.2.1-100\n" + c.text);
    ::testing::internal::CaptureStderr();
    std::unique_ptr<sentrel> registry;
    ASSERT_NO_THROW(registry = make_registry(never_expires_minutes));
    const std::string note = ::testing::internal::GetCapturedStderr();
    const std::vector<_ban> bans = sentrel_test_peer::banned(*registry);
    ASSERT_EQ(bans.size(), counts ? 2U : 1U);
    EXPECT_EQ(bans[0].ip, "192.0.2.1");
    EXPECT_EQ(read_file(store), "192.0.2.1-100\n" + c.rewritten);
    if (counts) {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_EQ(note, "sentrel: dropped the torn last line of " + store + " (" +
                          std::to_string(c.text.size()) +
                          " bytes without a line feed, from a write that did not finish)\n");
    }
    // The file now ends in a line feed, so the next ban starts a line.
    ASSERT_TRUE(registry->ban("192.0.2.2"));
    registry.reset();
    EXPECT_EQ(sentrel_test_peer::banned(*make_registry(never_expires_minutes)).size(),
              counts ? 3U : 2U);
  }
}

TEST_F(StoreTest, SecondRegistryOnAHeldStoreRefusesToStart) {
  // Two registries on one store would each rewrite it from their own list
  // and wipe out the other's bans.
  auto first = make_registry(never_expires_minutes);
  ASSERT_TRUE(first->ban("192.0.2.1"));
  try {
    make_registry(never_expires_minutes);
    ADD_FAILURE() << "a second registry started on a held store";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_would_block);
    EXPECT_NE(std::string(error.what()).find(store), std::string::npos) << error.what();
  }
  // The lock holds across the rewrites that replace the store's inode.
  ASSERT_TRUE(first->ban("192.0.2.2"));
  ASSERT_TRUE(first->lift("192.0.2.1"));
  EXPECT_THROW(make_registry(never_expires_minutes), std::system_error);
  first.reset();  // the lock goes with the registry
  auto second = make_registry(never_expires_minutes);
  ASSERT_EQ(sentrel_test_peer::banned(*second).size(), 1U);
  EXPECT_EQ(sentrel_test_peer::banned(*second)[0].ip, "192.0.2.2");
}

TEST_F(StoreTest, RelativePathIsResolvedOnceAtConstruction) {
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  char* const previous = getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    sentrel registry(never_expires_minutes, 30, 3, "sentrel.db");
    ASSERT_EQ(chdir(elsewhere.c_str()), 0);  // the host program moves on
    EXPECT_TRUE(registry.ban("192.0.2.1"));
    EXPECT_TRUE(registry.ban("192.0.2.2"));
    EXPECT_TRUE(registry.lift("192.0.2.1"));
  }
  ASSERT_EQ(chdir(previous), 0);
  std::free(previous);
  EXPECT_EQ(read_file(store).rfind("192.0.2.2-", 0), 0U);
  EXPECT_EQ(read_lines(store).size(), 1U);
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
}

TEST_F(StoreTest, StoreWhoseDirectoryIsMissingRefusesToStart) {
  // No lock can be taken there, and nothing could ever be stored.
  try {
    sentrel registry(1, 30, 3, dir.file("missing/sentrel.db"));
    ADD_FAILURE() << "started";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(error.what()).find(dir.file("missing/sentrel.db.lock")),
              std::string::npos)
        << error.what();
  }
}

TEST_F(StoreTest, StoreThatIsADirectoryRefusesToStart) {
  std::filesystem::create_directory(store);
  EXPECT_THROW(make_registry(), std::system_error);
}

TEST_F(StoreTest, WriteThenLoadGivesTheSameEntries) {
  std::vector<_ban> written;
  {
    auto registry = make_registry(never_expires_minutes);
    for (const char* address : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.5"}) {
      ASSERT_TRUE(registry->ban(address));
    }
    written = sentrel_test_peer::banned(*registry);
  }
  auto reloaded = make_registry(never_expires_minutes);
  const std::vector<_ban> read = sentrel_test_peer::banned(*reloaded);
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].ip, written[i].ip);
    EXPECT_EQ(read[i].banned_at, written[i].banned_at);
  }
}

TEST_F(StoreTest, RewriteKeepsPermissionsAndLeavesNoTemporaryFile) {
  write_file(store, "192.0.2.1-100\n");
  ASSERT_EQ(chmod(store.c_str(), 0640), 0);
  auto registry = make_registry(never_expires_minutes);
  ASSERT_TRUE(registry->ban("192.0.2.2"));
  struct stat info {};
  ASSERT_EQ(stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
  EXPECT_EQ(read_file(store).rfind("192.0.2.1-100\n192.0.2.2-", 0), 0U);
  ASSERT_TRUE(registry->unban(1));  // a rewrite
  ASSERT_EQ(stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
  EXPECT_EQ(read_file(store), "192.0.2.1-100\n");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"sentrel.db", "sentrel.db.firewall", "sentrel.db.lock",
                                      "sentrel.db.ufw-pending"}));
}

TEST_F(StoreTest, NewStoreGetsTheUmaskMode) {
  const mode_t previous = umask(027);
  {
    auto registry = make_registry();
    ASSERT_TRUE(registry->ban("192.0.2.2"));
  }
  umask(previous);
  struct stat info {};
  ASSERT_EQ(stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
}

TEST_F(StoreTest, BanAppendsAndLiftRewritesInsteadOfWritingIntoTheFile) {
  // A second name for the file sees what a ban appends in place; a lift
  // writes the new list to a new file that is renamed over the store, so
  // the second name keeps the old contents.
  write_file(store, "192.0.2.1-100\n");
  const std::string old_name = dir.file("old.db");
  ASSERT_EQ(link(store.c_str(), old_name.c_str()), 0);
  auto registry = make_registry(never_expires_minutes);
  ASSERT_TRUE(registry->ban("192.0.2.2"));
  const std::string after_ban = read_file(old_name);
  EXPECT_EQ(after_ban.rfind("192.0.2.1-100\n192.0.2.2-", 0), 0U);
  ASSERT_TRUE(registry->unban(1));
  EXPECT_EQ(read_file(old_name), after_ban);
  EXPECT_EQ(read_file(store), "192.0.2.1-100\n");
}

}  // namespace
}  // namespace vekdor::testing
