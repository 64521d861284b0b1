// A store that exists but cannot be opened or read stops the constructor,
// naming the file and the error, instead of loading as an empty list that
// the next ban would store over the real one; and a durable replace tells
// "not replaced" from "replaced, not yet durably".
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <system_error>

#include "child_function.hpp"
#include "common/durable_file.hpp"
#include "never_expires.hpp"
#include "reachable_copy.hpp"
#include "registry_fixture.hpp"

namespace vekdor::testing {
namespace {

constexpr uid_t nobody = 65534;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool running_under_a_sanitizer = true;
#else
constexpr bool running_under_a_sanitizer = false;
#endif

// Makes `path` usable by the user a child drops to (nobody, when the test
// runs as root); false when it cannot.
bool hand_to_child_user(const std::string& path) {
  return ::geteuid() != 0 || ::chown(path.c_str(), nobody, nobody) == 0;
}

// In a child: gives up root (when the test has it), so that file
// permissions apply, then runs `body`.
int without_root(const std::function<int()>& body) {
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
    std::cout << "cannot drop root: " << std::strerror(errno) << "\n";
    return 1;
  }
  return body();
}

// In a child: constructs a registry over `store` and prints how that ended:
// "started", or "ERRNO: MESSAGE" for the std::system_error it threw.
int construct_and_report(const std::string& store) {
  try {
    const sentrel registry(never_expires_minutes, 30, 3, store);
    std::cout << "started\n";
  } catch (const std::system_error& error) {
    std::cout << error.code().value() << ": " << error.what() << "\n";
  }
  return 0;
}

// The lowest descriptor number not in use.
int lowest_free_descriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

class StoreOpenTest : public registry_fixture {};

TEST_F(StoreOpenTest, StoreThatExistsButCannotBeReadRefusesToStart) {
  struct unreadable {
    const char* name;
    int error;
    std::function<void()> prepare;   // in the test, before the child
    std::function<int()> construct;  // in the child
  };
  const std::string contents = "192.0.2.1-100\n";
  const unreadable cases[] = {
      {"no permission", EACCES,
       [&] {
         write_file(store, contents);
         ASSERT_EQ(::chmod(store.c_str(), 0), 0);
         ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the lock file may be made
       },
       [&] { return without_root([&] { return construct_and_report(store); }); }},
      {"no descriptor left", EMFILE, [&] { write_file(store, contents); },
       [&] {
         // One descriptor left: the lock file takes it, the store finds none.
         if (!set_soft_limit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free_descriptor()) + 1)) {
           std::cout << "cannot lower the descriptor limit\n";
         }
         return construct_and_report(store);
       }},
      {"a loop of symbolic links", ELOOP,
       [&] { ASSERT_EQ(::symlink("sentrel.db", store.c_str()), 0); },
       [&] { return construct_and_report(store); }},
      {"an I/O error while reading", EIO,
       // Reading this process's memory from address 0 fails with EIO. The
       // store may not be a link to it (that is refused as ELOOP), so the
       // child mounts it over the store in a mount namespace of its own.
       [&] { write_file(store, contents); },
       [&] {
         if (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("/proc/self/mem", store.c_str(), nullptr, MS_BIND, nullptr) != 0) {
           std::cout << "skipped: needs a mount namespace of its own (root)\n";
           return 0;
         }
         return construct_and_report(store);
       }},
  };
  for (const unreadable& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == EMFILE && running_under_a_sanitizer) {
      continue;  // the sanitizer's runtime needs descriptors of its own to report a throw
    }
    ::unlink(store.c_str());
    ::unlink((store + ".lock").c_str());
    c.prepare();
    const program_result result = run_in_child(c.construct);
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    if (result.out.rfind("skipped:", 0) == 0) {
      std::cout << c.name << " " << result.out;
      continue;
    }
    EXPECT_EQ(result.out.substr(0, result.out.find(':')), std::to_string(c.error)) << result.out;
    EXPECT_NE(result.out.find(store), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(std::strerror(c.error)), std::string::npos) << result.out;
    if (c.error == EACCES || c.error == EMFILE) {
      ::chmod(store.c_str(), 0600);
      EXPECT_EQ(read_file(store), contents);  // nothing was written over it
    }
  }
}

TEST_F(StoreOpenTest, ReplaceSaysWhetherItReplacedAndWhetherDurably) {
  const std::string file_name = "bans";
  struct outcome {
    const char* name;
    unsigned directory_mode;  // the child's user owns the directory
    durable_file::replaced expected;
    const char* left;  // what the file holds afterwards
  };
  const outcome cases[] = {
      {"a directory it may search and write", 0700, durable_file::replaced::durably, "new\n"},
      // No temporary file can be made: nothing changes.
      {"a directory it may not write", 0500, durable_file::replaced::not_at_all, "old\n"},
      // The rename works, but the directory cannot be opened to sync it.
      {"a directory it may not read", 0300, durable_file::replaced::not_yet_durably, "new\n"},
  };
  for (const outcome& c : cases) {
    SCOPED_TRACE(c.name);
    const temp_dir place;
    const std::string file = place.file(file_name);
    write_file(file, "old\n");
    ASSERT_TRUE(hand_to_child_user(place.path()) && hand_to_child_user(file));
    ASSERT_EQ(::chmod(place.path().c_str(), c.directory_mode), 0);
    const program_result result = run_in_child([&] {
      return without_root(
          [&] { return static_cast<int>(durable_file::replace(file, "new\n", 0600)); });
    });
    ::chmod(place.path().c_str(), 0700);
    EXPECT_EQ(result.exit_status, static_cast<int>(c.expected)) << result.out;
    EXPECT_EQ(read_file(file), c.left);
    EXPECT_EQ(names_in(place.path()), std::vector<std::string>{file_name});  // no temporary left
  }
}

TEST_F(StoreOpenTest, StoreWriteThatIsNotYetDurableStillFailsTheCall) {
  // In a directory the registry's user may write and search but not read,
  // every write of the store lands but cannot be made durable: each call
  // that wrote says false, as for a write that did not land.
  ASSERT_TRUE(hand_to_child_user(dir.path()));
  if (::geteuid() == 0) {  // the stand-in firewall keeps its state as that user too
    for (const auto& entry : std::filesystem::recursive_directory_iterator(firewall.dir())) {
      ASSERT_TRUE(hand_to_child_user(entry.path().string()));
    }
    ASSERT_TRUE(hand_to_child_user(firewall.dir()));
  }
  // The child runs the stand-in as nobody, from copies it can reach
  // wherever the build tree is.
  const reachable_copy stand_in = reachable_copy::of_folder(firewall.bin_dir());
  const std::string child_path = stand_in.dir() + ":" + std::getenv("PATH");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0300), 0);
  const program_result result = run_in_child([&] {
    return without_root([&] {
      ::setenv("PATH", child_path.c_str(),
               1);  // NOLINT(concurrency-mt-unsafe): the child's one thread
      sentrel registry(never_expires_minutes, 30, 3, store);
      std::cout << "ban: " << registry.ban("192.0.2.1") << "\n";  // appends, creating the file
      std::cout << "ban: " << registry.ban("192.0.2.2") << "\n";  // rewrites, as after any failure
      std::cout << "lift: " << registry.lift("192.0.2.1") << "\n";  // rewrites
      std::cout << "deny rules: " << firewall.deny_rules_for("192.0.2.1") << " "
                << firewall.deny_rules_for("192.0.2.2") << "\n";
      return 0;
    });
  });
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "ban: 0\nban: 0\nlift: 0\ndeny rules: 0 1\n");
  const std::vector<std::string> lines = read_lines(store);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("192.0.2.2-", 0), 0U);
}

}  // namespace
}  // namespace vekdor::testing
