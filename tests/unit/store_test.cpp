// The ban store across registries: what loads, what is refused, and how a
// rewrite replaces the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "conversion_error.hpp"
#include "never_expires.hpp"
#include "registry_fixture.hpp"
#include "sentrel_test_peer.hpp"

namespace {

using vekdor::sentrel_test_peer;
using vekdor::testing::file_exists;
using vekdor::testing::names_in;
using vekdor::testing::never_expires_minutes;
using vekdor::testing::read_file;
using vekdor::testing::write_file;

class StoreTest : public vekdor::testing::registry_fixture {};

TEST_F(StoreTest, LoadsEveryLineAsWrittenAndRunsNothing) {
  write_file(store, "192.0.2.1-100\n2001:db8::1-200\n192.0.2.1-300\n192.0.2.9-400trailing");
  auto registry = make_registry(never_expires_minutes);
  const std::vector<vekdor::_ban> bans = sentrel_test_peer::banned(*registry);
  ASSERT_EQ(bans.size(), 4U);
  EXPECT_EQ(bans[0].ip, "192.0.2.1");
  EXPECT_EQ(bans[0].banned_at, 100);
  EXPECT_EQ(bans[1].ip, "2001:db8::1");
  EXPECT_EQ(bans[2].ip, "192.0.2.1");  // a repeat loads as a second entry
  EXPECT_EQ(bans[2].banned_at, 300);
  EXPECT_EQ(bans[3].ip, "192.0.2.9");  // last line without a line feed
  EXPECT_EQ(bans[3].banned_at, 400);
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
    vekdor::testing::expect_conversion_error([&] { make_registry(); }, c.out_of_range, c.contents);
    EXPECT_EQ(read_file(store), c.contents);  // a refused store is left alone
  }
}

TEST_F(StoreTest, StoreThatIsADirectoryRefusesToStart) {
  std::filesystem::create_directory(store);
  EXPECT_THROW(make_registry(), std::system_error);
}

TEST_F(StoreTest, WriteThenLoadGivesTheSameEntries) {
  std::vector<vekdor::_ban> written;
  {
    auto registry = make_registry(never_expires_minutes);
    for (const char* address : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.5"}) {
      ASSERT_TRUE(registry->ban(address));
    }
    written = sentrel_test_peer::banned(*registry);
  }
  auto reloaded = make_registry(never_expires_minutes);
  const std::vector<vekdor::_ban> read = sentrel_test_peer::banned(*reloaded);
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
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sentrel.db"});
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

TEST_F(StoreTest, RewriteReplacesTheFileInsteadOfWritingIntoIt) {
  // A second name for the old file keeps the old contents: the new list went
  // to a new file that was renamed over the store.
  write_file(store, "192.0.2.1-100\n");
  const std::string old_name = dir.file("old.db");
  ASSERT_EQ(link(store.c_str(), old_name.c_str()), 0);
  auto registry = make_registry(never_expires_minutes);
  ASSERT_TRUE(registry->ban("192.0.2.2"));
  EXPECT_EQ(read_file(old_name), "192.0.2.1-100\n");
}

}  // namespace
