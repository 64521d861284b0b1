// An error in a sweeper pass must not end the host program: the sweeper
// reports it through the diagnostics sink (standard error by default), and
// the destructor returns. An error part way through queueing a batch (a
// pass, an import) leaves nothing queued behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "child_function.hpp"
#include "fake_firewall.hpp"
#include "sentrel_test_peer.hpp"
#include "temp_dir.hpp"
#include "vekdor/sentrel.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The process's virtual memory size in bytes.
rlim_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Both with the default sink (standard error) and with a host's own
// (options::diagnostics), which then receives the line instead.
TEST(SweeperError, DestructorReportsItAndReturns) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
  }
  // A stored ban whose 64 MiB address the sweeper must copy; under a tight
  // address-space limit that copy fails with std::bad_alloc in the sweeper.
  vekdor::testing::temp_dir dir;
  const std::string store = dir.file("sentrel.db");
  vekdor::testing::write_file(store, std::string(64U << 20U, 'x') + "-0\n");
  const std::string line =
      "sentrel: a sweeper pass could not lift the expired bans (the next pass tries again): "
      "std::bad_alloc";

  for (const bool host_sink : {false, true}) {
    SCOPED_TRACE(host_sink ? "a host's sink" : "standard error");
    const std::string sink_path = dir.file("sink");
    const vekdor::testing::program_result result = vekdor::testing::run_in_child([&] {
      vekdor::options settings;
      settings.ban_minutes = 0;
      settings.db_path = store;
      settings.cut_connections = false;
      if (host_sink) {
        // Writes without allocating: the line comes under the memory limit.
        const int sink = ::open(sink_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (sink < 0) {
          return 4;
        }
        settings.diagnostics = [sink](std::string_view said) {
          for (const std::string_view part : {said, std::string_view("\n")}) {
            if (::write(sink, part.data(), part.size()) < 0) {
              return;
            }
          }
        };
      }
      {
        vekdor::sentrel registry(settings);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the sweeper is waiting now
        vekdor::testing::set_soft_limit(RLIMIT_AS, address_space_in_use() + (32U << 20U));
      }  // the destructor wakes the sweeper for its last pass, which fails
      return 0;
    });
    ASSERT_EQ(result.signal, 0) << "the child died of signal " << result.signal;
    EXPECT_EQ(result.exit_status, 0);
    const std::string said = host_sink ? vekdor::testing::read_file(sink_path) : result.err;
    EXPECT_NE(said.find(line + "\n"), std::string::npos) << said;
    if (host_sink) {
      EXPECT_EQ(result.err, "");
    }
  }
}

// A pass that fails after it has queued a lift (here the copy of the next
// expired record's 64 MiB address, under an address-space limit) leaves
// nothing queued that points into the pass's own memory: the lift it queued
// is carried out before the error leaves the pass, and the next ban and
// pass go on.
TEST(SweeperError, FailedPassLeavesNoQueuedLiftBehind) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
  }
  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  const std::string store = dir.file("sentrel.db");
  vekdor::testing::write_file(store, "192.0.2.1-1\n" + std::string(64U << 20U, 'x') + "-1\n");

  // The child's exit status names the first expectation that failed.
  const vekdor::testing::program_result result = vekdor::testing::run_in_child([&] {
    vekdor::sentrel registry(60, 30, 3, store);
    vekdor::testing::set_soft_limit(RLIMIT_AS, address_space_in_use() + (32U << 20U));
    bool failed = false;
    try {
      vekdor::sentrel_test_peer::lift_expired_bans(registry);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    vekdor::testing::set_soft_limit(RLIMIT_AS, RLIM_INFINITY);
    if (!failed) {
      return 2;
    }
    if (vekdor::sentrel_test_peer::queued(registry) != 0) {
      return 3;
    }
    if (!registry.ban("192.0.2.9")) {
      return 4;
    }
    vekdor::sentrel_test_peer::lift_expired_bans(registry);
    if (registry.is_banned("192.0.2.1") || !registry.is_banned("192.0.2.9")) {
      return 5;
    }
    return 0;
  });
  ASSERT_EQ(result.signal, 0) << "the child died of signal " << result.signal;
  EXPECT_EQ(result.exit_status, 0)
      << "2: the pass did not fail; 3: a lift is still queued after the failed pass; "
         "4: the next ban failed; 5: the next pass did not lift the expired ban";
}

// An import that runs out of memory after it has queued the lifts of what
// its list dropped carries them out before the error goes on; nothing stays
// queued pointing at the import's freed changes. The new list's entries all
// lie inside a wider ban, so that each costs a skipped note and none a
// firewall call; the limits run from one the import fails under before it
// queues anything to one it does not fail under at all.
TEST(ImportError, FailedImportLeavesNoQueuedChangeBehind) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
  }
  vekdor::testing::fake_firewall firewall;
  vekdor::testing::temp_dir dir;
  std::string old_list;
  for (int i = 1; i <= 100; ++i) {
    old_list += "198.51.100." + std::to_string(i) + "\n";
  }
  std::string new_list;
  new_list.reserve(14U << 20U);
  for (unsigned i = 0; i < (1U << 20U); ++i) {
    new_list += "10." + std::to_string((i >> 16U) & 0xffU) + '.' +
                std::to_string((i >> 8U) & 0xffU) + '.' + std::to_string(i & 0xffU) + "\n";
  }
  bool failed_after_queueing = false;
  for (const rlim_t megabytes : {64, 128, 192, 256, 384, 512, 768}) {
    const std::string store = dir.file("sentrel-" + std::to_string(megabytes) + ".db");
    firewall.set_empty();  // each child starts from a firewall without its rules
    // The child's exit status names what it found.
    const vekdor::testing::program_result result = vekdor::testing::run_in_child([&] {
      vekdor::sentrel registry(60, 30, 3, store);
      if (!registry.ban("10.0.0.0/8")) {
        return 8;
      }
      if (registry.import_list("feed", old_list).added != 100) {
        return 9;
      }
      vekdor::testing::set_soft_limit(RLIMIT_AS, address_space_in_use() + (megabytes << 20U));
      bool failed = false;
      try {
        registry.import_list("feed", new_list);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      vekdor::testing::set_soft_limit(RLIMIT_AS, RLIM_INFINITY);
      if (vekdor::sentrel_test_peer::queued(registry) != 0) {
        return 3;
      }
      if (!registry.ban("192.0.2.9") || !registry.is_banned("10.1.2.3")) {
        return 4;
      }
      if (!failed) {
        return 7;
      }
      return registry.is_banned("198.51.100.1") ? 6 : 0;
    });
    ASSERT_EQ(result.signal, 0) << "the child died of signal " << result.signal << " at "
                                << megabytes << " MB";
    ASSERT_NE(result.exit_status, 3)
        << "a change is still queued after the failed import at " << megabytes << " MB";
    ASSERT_NE(result.exit_status, 4) << "the registry did not go on after the failed import";
    ASSERT_NE(result.exit_status, 8) << "the wider ban failed";
    ASSERT_NE(result.exit_status, 9) << "the first import failed";
    failed_after_queueing = failed_after_queueing || result.exit_status == 0;
  }
  EXPECT_TRUE(failed_after_queueing)
      << "no limit made the import fail after it had queued its lifts";
}

}  // namespace
