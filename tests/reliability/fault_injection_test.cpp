// Faults of the store's file system and of the firewall command: the ban
// that meets one fails, and nothing is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "child_function.hpp"
#include "never_expires.hpp"
#include "registry_fixture.hpp"
#include "store_format.hpp"

namespace vekdor::testing {
namespace {

constexpr int child_skipped = 77;

// One line of a child's report: "WHAT: VALUE", a truth written as 1 or 0.
void report(const std::string& what, int value) { std::cout << what << ": " << value << "\n"; }
void report(const std::string& what, bool value) { report(what, value ? 1 : 0); }

// The addresses of the store's lines, joined by blanks.
std::string stored_addresses(const std::string& store) {
  std::string addresses;
  for (const std::string& line : read_lines(store)) {
    addresses += (addresses.empty() ? "" : " ") + store::parse_line(line, 0).ip;
  }
  return addresses;
}

// The names in `dir` other than the store, its lock file and the fault's
// filler files.
std::string other_files(const std::string& dir) {
  std::string names;
  for (const std::string& name : names_in(dir)) {
    if (name != "sentrel.db" && name != "sentrel.db.lock" && name != "sentrel.db.firewall" &&
        name != "sentrel.db.ufw-pending" && name.rfind("filler", 0) != 0) {
      names += (names.empty() ? "" : " ") + name;
    }
  }
  return names.empty() ? "none" : names;
}

// Replaces the one `placeholder` in `text` by `value`.
void fill_in(std::string& text, const std::string& placeholder, const std::string& value) {
  text.replace(text.find(placeholder), placeholder.size(), value);
}

// --- Faults of the store's directory, each on a tmpfs of its own ---------

bool remount(const std::string& dir, unsigned long flags) {
  return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0;
}

bool make_read_only(const std::string& dir) { return remount(dir, MS_RDONLY); }
bool make_writable(const std::string& dir) { return remount(dir, 0); }

// Writes one filler file until the file system has no byte left.
bool use_all_space(const std::string& dir) {
  const int filler = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'x');
  while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(filler);
  return full;
}

// Creates empty filler files until the file system has no inode left.
bool use_all_inodes(const std::string& dir) {
  for (int n = 0;; ++n) {
    const int filler = ::open((dir + "/filler" + std::to_string(n)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (filler < 0) {
      return errno == ENOSPC;
    }
    ::close(filler);
  }
}

bool remove_fillers(const std::string& dir) {
  for (const std::string& name : names_in(dir)) {
    if (name.rfind("filler", 0) == 0) {
      std::filesystem::remove(std::filesystem::path(dir) / name);
    }
  }
  return true;
}

struct store_fault {
  const char* name;
  const char* tmpfs_options;
  bool (*inflict)(const std::string& dir);  // false when it could not
  bool (*mend)(const std::string& dir);
  // A ban appends to the store in place: it needs neither a new inode nor,
  // for one short line, a new block. A lift rewrites it through a new file.
  bool ban_stored;
};

const store_fault store_faults[] = {
    {"read-only", "size=1m", make_read_only, make_writable, false},
    {"no space left", "size=64k", use_all_space, remove_fillers, true},
    {"no inode left", "size=1m,nr_inodes=16", use_all_inodes, remove_fillers, true},
};

class FaultInjectionTest : public registry_fixture {
 protected:
  // In a child with a mount namespace of its own: mounts a tmpfs over
  // `mount_point`, bans one address, inflicts the fault, bans a second and
  // lifts the first, mends the fault and bans a third, reporting each step.
  int store_fault_case(const store_fault& fault, const std::string& mount_point) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, fault.tmpfs_options) != 0) {
      std::cout << "cannot mount a tmpfs in a private mount namespace: " << std::strerror(errno);
      return child_skipped;
    }
    const std::string on_tmpfs = mount_point + "/sentrel.db";
    sentrel registry(never_expires_minutes, 30, 3, on_tmpfs);
    report("ban 192.0.2.1", registry.ban("192.0.2.1"));
    if (!fault.inflict(mount_point)) {
      std::cout << "cannot inflict the fault: " << std::strerror(errno) << "\n";
      return 1;
    }
    report("ban 192.0.2.2", registry.ban("192.0.2.2"));
    report("lift 192.0.2.1", registry.lift("192.0.2.1"));
    report("is_banned 192.0.2.1", registry.is_banned("192.0.2.1"));
    report("is_banned 192.0.2.2", registry.is_banned("192.0.2.2"));
    report("deny rules for 192.0.2.2", firewall.deny_rules_for("192.0.2.2"));
    std::cout << "stored meanwhile: " << stored_addresses(on_tmpfs) << "\n";
    std::cout << "other files: " << other_files(mount_point) << "\n";
    fault.mend(mount_point);
    report("ban 192.0.2.3", registry.ban("192.0.2.3"));
    std::cout << "stored: " << stored_addresses(on_tmpfs) << "\n";
    return 0;
  }
};

TEST_F(FaultInjectionTest, StoreDirectoryFaultFailsTheBanAndLosesNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a private mount namespace with its own tmpfs needs root";
  }
  for (const store_fault& fault : store_faults) {
    SCOPED_TRACE(fault.name);
    firewall.set_empty();
    const temp_dir mount_point;
    const auto result = run_in_child([&] { return store_fault_case(fault, mount_point.path()); });
    if (result.exit_status == child_skipped) {
      GTEST_SKIP() << result.out;
    }
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    // A store step that the fault refuses fails its call only: the change
    // stands in memory and in the firewall, the store keeps a whole earlier
    // state, no temporary file is left, and the next write stores the list.
    const std::string ban_stored = fault.ban_stored ? "1" : "0";
    EXPECT_EQ(result.out,
              "ban 192.0.2.1: 1\n"
              "ban 192.0.2.2: " +
                  ban_stored +
                  "\n"
                  "lift 192.0.2.1: 0\n"
                  "is_banned 192.0.2.1: 0\n"
                  "is_banned 192.0.2.2: 1\n"
                  "deny rules for 192.0.2.2: 1\n"
                  "stored meanwhile: 192.0.2.1" +
                  (fault.ban_stored ? " 192.0.2.2" : "") +
                  "\n"
                  "other files: none\n"
                  "ban 192.0.2.3: 1\n"
                  "stored: 192.0.2.2 192.0.2.3\n");
    // The note of the bans under way cannot be written either, and says so
    // once: for the second ban.
    EXPECT_EQ(result.err.rfind(
                  "sentrel: cannot write " + mount_point.path() + "/sentrel.db.ufw-pending (", 0),
              0U)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

// --- Faults of the firewall command ---------------------------------------

TEST_F(FaultInjectionTest, NoPipeForTheCommandPrintsTheErrorAndKeepsTheBan) {
  // No descriptor is left for popen's pipe (nor for the store's temporary
  // file); the limit comes after construction, as it would in a host that
  // ran out of descriptors.
  const auto result = run_in_child([&] {
    sentrel registry(never_expires_minutes, 30, 3, store);
    {
      // A sanitizer build checks an object's type through a pipe the first
      // time it meets that type; neither the sweeper's first wait on its
      // condition variable nor the first diagnostic line (a string stream)
      // may be that time, with no descriptor left for the pipe (each
      // reported a false "invalid vptr" then). Any such use will do.
      std::mutex warm;
      std::condition_variable_any wait;
      std::unique_lock<std::mutex> held(warm);
      wait.wait_for(held, std::chrono::milliseconds(0));
      std::ostringstream text;
      text << "warm " << 1;
      (void)text.str();
    }
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    set_soft_limit(RLIMIT_NOFILE, 3);
    const bool banned = registry.ban("192.0.2.1");
    set_soft_limit(RLIMIT_NOFILE, original.rlim_cur);
    report("ban 192.0.2.1", banned);
    report("is_banned 192.0.2.1", registry.is_banned("192.0.2.1"));
    report("ban 192.0.2.2", registry.ban("192.0.2.2"));
    std::cout << "stored: " << stored_addresses(store) << "\n";
    return 0;
  });
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "[ERROR] Cant pipe stream in execute command \n"
            "ban 192.0.2.1: 0\n"
            "is_banned 192.0.2.1: 1\n"
            "ban 192.0.2.2: 1\n"
            "stored: 192.0.2.1 192.0.2.2\n");
  EXPECT_EQ(firewall.calls(), std::vector<std::string>{"prepend deny from 192.0.2.2 to any"});
}

TEST_F(FaultInjectionTest, FirewallToolThatCannotRunFailsTheBanAndKeepsIt) {
  struct broken_tool {
    const char* name;
    std::vector<std::pair<const char*, std::string>> programs;  // what PATH holds
  };
  const std::string stand_in = firewall.bin_dir();
  const broken_tool cases[] = {
      {"neither sudo nor ufw on PATH", {}},
      {"sudo but no ufw", {{"sudo", "#!/bin/sh\nexec " + stand_in + "/sudo \"$@\"\n"}}},
      {"ufw killed by a signal",
       {{"sudo", "#!/bin/sh\nexec " + stand_in + "/sudo \"$@\"\n"},
        {"ufw", "#!/bin/sh\nkill -SEGV $$\n"}}},
  };
  const char* saved_path = std::getenv("PATH");
  const std::string fixture_path = saved_path != nullptr ? saved_path : "";
  for (const broken_tool& tool : cases) {
    SCOPED_TRACE(tool.name);
    const temp_dir bin;
    for (const auto& [name, script] : tool.programs) {
      write_file(bin.file(name), script);
      ASSERT_EQ(::chmod(bin.file(name).c_str(), 0755), 0);
    }
    ::setenv("PATH", bin.path().c_str(), 1);
    {
      auto registry = make_registry(never_expires_minutes);
      EXPECT_FALSE(registry->ban("192.0.2.1"));
      EXPECT_TRUE(registry->is_banned("192.0.2.1"));
      EXPECT_EQ(stored_addresses(store), "192.0.2.1");
      // Lifting it fails the same way, and the record goes all the same.
      EXPECT_FALSE(registry->unban(0));
      EXPECT_FALSE(registry->is_banned("192.0.2.1"));
      EXPECT_EQ(read_file(store), "");
    }
    ::setenv("PATH", fixture_path.c_str(), 1);
  }
  EXPECT_TRUE(firewall.calls().empty());
}

// A registry killed while a ban's ufw command runs, after ufw made the rule
// and before the ban was recorded, leaves a rule that no record explains.
// The next registry on that store deletes that rule and no other: a
// recorded ban's rule and an administrator's own deny rule stay.
TEST_F(FaultInjectionTest, UfwRuleOfABanNeverRecordedIsDeletedAtTheNextStart) {
  make_registry(never_expires_minutes)->ban("192.0.2.1");
  const program_result admin = run_program(
      {firewall.bin_dir() + "/ufw", "prepend", "deny", "from", "192.0.2.8", "to", "any"},
      dir.path());
  ASSERT_EQ(admin.exit_status, 0) << admin.err;

  // A ufw first on PATH that makes the rule of 192.0.2.7, then kills the
  // registry's process.
  const temp_dir bin;
  const std::string pid_file = bin.file("registry.pid");
  std::string script = R"sh(#!/bin/sh
"STAND_IN" "$@"
case " $* " in *" 192.0.2.7 "*) kill -KILL "$(cat PID_FILE)" ;; esac
)sh";
  fill_in(script, "STAND_IN", firewall.bin_dir() + "/ufw");
  fill_in(script, "PID_FILE", pid_file);
  write_file(bin.file("ufw"), script);
  ASSERT_EQ(::chmod(bin.file("ufw").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  const program_result killed = run_in_child([&] {
    write_file(pid_file, std::to_string(::getpid()) + "\n");
    make_registry(never_expires_minutes)->ban("192.0.2.7");
    return 0;
  });
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(killed.exit_status, -1) << "the registry was not killed\n" << killed.out << killed.err;
  ASSERT_EQ(firewall.deny_rules_for("192.0.2.7"), 1);
  EXPECT_EQ(stored_addresses(store), "192.0.2.1");

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start == 1 ? "the start after the kill" : "the start after that");
    const auto registry = make_registry(never_expires_minutes);
    EXPECT_EQ(firewall.deny_rules_for("192.0.2.7"), 0);
    EXPECT_FALSE(registry->is_banned("192.0.2.7"));
    EXPECT_EQ(firewall.deny_rules_for("192.0.2.1"), 1);
    EXPECT_TRUE(registry->is_banned("192.0.2.1"));
    EXPECT_EQ(firewall.deny_rules_for("192.0.2.8"), 1);
  }
  const std::vector<std::string> calls = firewall.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete deny from 192.0.2.7 to any"), 1);
}

}  // namespace
}  // namespace vekdor::testing
