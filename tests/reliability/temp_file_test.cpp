// The store's temporary file is created exclusively under a fresh random
// name: files and symlinks planted at the names a rewrite might use are never
// written through, whatever they point at.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "never_expires.hpp"
#include "registry_fixture.hpp"

namespace vekdor::testing {
namespace {

// Collects the names created in one directory.
class created_names {
 public:
  explicit created_names(const std::string& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watch_(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE)) {}
  ~created_names() { ::close(fd_); }
  created_names(const created_names&) = delete;
  created_names& operator=(const created_names&) = delete;

  bool valid() const { return fd_ >= 0 && watch_ >= 0; }

  // Reads the events that have come since the last call.
  void collect() {
    alignas(inotify_event) char buffer[16384];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) {
          names.emplace_back(event->name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::vector<std::string> names;

 private:
  int fd_;
  int watch_;
};

class TempFileTest : public registry_fixture {};

TEST_F(TempFileTest, PlantedNamesAreNeverWrittenThrough) {
  const temp_dir elsewhere;
  const std::string victim = elsewhere.file("victim");
  write_file(victim, "not the store's\n");
  // The names a careless rewrite would use: the mkstemp template taken
  // literally, fixed suffixes, and names of the template's shape.
  const std::vector<std::string> planted_links = {".XXXXXX", ".tmp",    ".new",
                                                  "~",       ".000000", ".aaaaaa"};
  for (const std::string& suffix : planted_links) {
    std::filesystem::create_symlink(victim, store + suffix);
  }
  const std::string planted_file = store + ".ab12CD";
  write_file(planted_file, "planted\n");

  // Bans append to the store; each lift rewrites it.
  constexpr int bans = 60;
  constexpr int lifts = 40;
  auto registry = make_registry(never_expires_minutes);
  for (int i = 0; i < bans; ++i) {
    ASSERT_TRUE(registry->ban("192.0.2." + std::to_string(i + 1)));
  }
  created_names created(dir.path());
  ASSERT_TRUE(created.valid());
  for (int i = 0; i < lifts; ++i) {
    ASSERT_TRUE(registry->unban(0));
    created.collect();
  }

  EXPECT_EQ(read_file(victim), "not the store's\n");
  for (const std::string& suffix : planted_links) {
    EXPECT_EQ(std::filesystem::read_symlink(store + suffix), victim) << suffix;
  }
  EXPECT_EQ(read_file(planted_file), "planted\n");
  EXPECT_EQ(read_lines(store).size(), static_cast<std::size_t>(bans - lifts));
  EXPECT_FALSE(std::filesystem::is_symlink(store));

  // One new name per rewrite, each the store's name and six random
  // characters, never the same twice.
  const std::regex temporary_name(R"(sentrel\.db\.[A-Za-z0-9]{6})");
  ASSERT_EQ(created.names.size(), static_cast<std::size_t>(lifts));
  for (const std::string& name : created.names) {
    EXPECT_TRUE(std::regex_match(name, temporary_name)) << name;
  }
  EXPECT_EQ(std::set<std::string>(created.names.begin(), created.names.end()).size(),
            created.names.size());
  // And none of them is left: the store, its lock file, its firewall record,
  // its ufw bans under way and the planted names.
  EXPECT_EQ(names_in(dir.path()).size(), 4 + planted_links.size() + 1);
}

}  // namespace
}  // namespace vekdor::testing
