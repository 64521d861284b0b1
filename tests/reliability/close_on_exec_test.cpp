// The firewall's processes inherit none of the registry's descriptors: not
// the store, not its temporary file, not another command's pipe. A probe
// `ufw` first on PATH records what each of them holds, while bans, lifts,
// store rewrites and loads run in other threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "never_expires.hpp"
#include "numbered_address.hpp"
#include "registry_fixture.hpp"

namespace vekdor::testing {
namespace {

// The target of descriptor `fd` of process `pid` ("self" for this one).
std::string target_of(const std::string& pid, const std::string& fd) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/" + pid + "/fd/" + fd, error);
  return error ? "?" : target.string();
}

// The descriptors of this process that a child would inherit, by number.
std::map<int, std::string> inheritable_descriptors() {
  std::map<int, std::string> open;
  for (const std::string& name : names_in("/proc/self/fd")) {
    const int fd = std::atoi(name.c_str());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      open[fd] = target_of("self", name);
    }
  }
  return open;
}

class CloseOnExecTest : public registry_fixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(::symlink(SENTREL_FD_PROBE_PATH, probe_bin.file("ufw").c_str()), 0);
    const std::string path = probe_bin.path() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);  // the fixture's stand-in restores PATH
    ::setenv("SENTREL_FD_PROBE_LOG", probe_log.c_str(), 1);
    ::setenv("SENTREL_FD_PROBE_UFW", (firewall.bin_dir() + "/ufw").c_str(), 1);
    harness = inheritable_descriptors();
  }
  void TearDown() override {
    ::unsetenv("SENTREL_FD_PROBE_LOG");
    ::unsetenv("SENTREL_FD_PROBE_UFW");
  }

  // Each descriptor a firewall process held beyond its own standard output
  // pipe and what the test program itself passes on (its standard streams
  // and whatever its runner gave it), as "FD TARGET".
  std::vector<std::string> inherited_from_the_registry() const {
    std::vector<std::string> found;
    for (const std::string& line : read_lines(probe_log)) {
      std::istringstream fields(line);
      std::string pid;
      int fd = -1;
      std::string target;
      fields >> pid >> fd;
      std::getline(fields >> std::ws, target);
      const auto passed_on = harness.find(fd);
      if ((fd == 1 && target.rfind("pipe:", 0) == 0) ||
          (passed_on != harness.end() && passed_on->second == target)) {
        continue;
      }
      found.push_back(std::to_string(fd) + " " + target);
    }
    return found;
  }

  // How many firewall processes the probe saw.
  std::size_t probed_processes() const {
    std::set<std::string> pids;
    for (const std::string& line : read_lines(probe_log)) {
      pids.insert(line.substr(0, line.find(' ')));
    }
    return pids.size();
  }

  temp_dir probe_bin;
  const std::string probe_log = probe_bin.file("descriptors.log");
  std::map<int, std::string> harness;
};

TEST_F(CloseOnExecTest, ProbeSeesADescriptorLeftOpen) {
  // The check can fail: a descriptor opened without O_CLOEXEC shows.
  const std::string left_open = dir.file("left-open");
  const int fd = ::open(left_open.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  auto registry = make_registry(never_expires_minutes);
  EXPECT_TRUE(registry->ban("192.0.2.1"));
  ::close(fd);
  EXPECT_EQ(inherited_from_the_registry(),
            std::vector<std::string>{std::to_string(fd) + " " +
                                     std::filesystem::canonical(left_open).string()});
}

TEST_F(CloseOnExecTest, FirewallProcessesInheritNoneOfTheRegistrysFiles) {
  // A store of a few thousand lines keeps each rewrite's temporary file open
  // long enough for commands of other threads to start meanwhile.
  std::string seeded;
  const std::time_t now = std::time(nullptr);
  for (std::size_t index = 0; index < 2000; ++index) {
    seeded += numbered_address(index) + "-" + std::to_string(now) + "\n";
  }
  write_file(store, seeded);
  auto registry = make_registry(never_expires_minutes);

  constexpr int banning_threads = 8;
  constexpr int bans_each = 25;
  constexpr int lifts = 20;
  std::atomic<int> banners_left{banning_threads};
  std::vector<std::thread> threads;
  for (int t = 0; t < banning_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < bans_each; ++i) {
        registry->ban(numbered_address(5000 + static_cast<std::size_t>(t * bans_each + i)));
      }
      --banners_left;
    });
  }
  threads.emplace_back([&] {  // lifts: delete commands and rewrites
    for (int i = 0; i < lifts; ++i) {
      registry->unban(0);
    }
  });
  // Loads: a second registry, over a store of its own (the first one holds
  // this store's lock), takes its lock and reads its store again and again.
  const std::string second_store = dir.file("second.db");
  write_file(second_store, seeded);
  threads.emplace_back([&] {
    do {
      sentrel reader(never_expires_minutes, 30, 3, second_store);
    } while (banners_left > 0);
  });
  for (std::thread& thread : threads) {
    thread.join();
  }

  EXPECT_EQ(firewall.calls().size(), static_cast<std::size_t>(banning_threads * bans_each + lifts));
  EXPECT_EQ(probed_processes(), firewall.calls().size());
  EXPECT_EQ(inherited_from_the_registry(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vekdor::testing
