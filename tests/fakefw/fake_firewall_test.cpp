// The stand-in firewall's own test: its answers for the commands the
// registry runs, as real ufw 0.36 gives them, and its test hooks.
#include "fake_firewall.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run_program.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {
namespace {

// What one shell command left behind: both output streams byte for byte, and the exit status.
struct shell_result {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs `command` through /bin/sh -c, as the registry does, its standard
// error going to `err_file`.
shell_result run_shell(const std::string& command, const std::string& err_file) {
  // The redirection is glued to the end of the command, so in a list such as `a; b` it covers just
  // the last part. The shell empties err_file when it opens it, so an earlier run's errors do not
  // show up in this result.
  const program_result run = run_program({"/bin/sh", "-c", command + " 2>" + err_file}, "");
  return {run.out, read_file(err_file), run.exit_status};
}

// GoogleTest builds a new fixture for each TEST_F, so each of these tests starts with its own
// firewall and an empty call log. The tests that compare the number of logged calls rely on this.
class StandInTest : public ::testing::Test {
 protected:
  shell_result ufw(const std::string& arguments) {
    return run_shell("sudo -n ufw " + arguments, firewall.dir() + "/stderr.txt");
  }

  fake_firewall firewall;
};

// The state a row begins in. As the expected lists show, typical has 22/tcp allowed in both
// families, empty has no rules, and disabled keeps the typical rules with the firewall switched
// off.
enum class start { typical, empty, disabled };

// One row of the table: a starting state, commands that prepare it, and the command under test
// with its complete expected outcome. A refused command has its rules listed too, which pins that
// a refusal changes nothing.
struct firewall_case {
  const char* name;
  start from;
  std::vector<std::string> before;  // ufw commands run first, answers unchecked
  std::string command;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> rules;  // afterwards, as fake_firewall::rules()
};

// The strings below are built from these two, and constants in one file are initialised in the
// order they are written, so the addresses have to stay above them.
const std::string v4 = "192.168.2.74";
const std::string v6 = "2001:db8::1";
const std::string ban4 = "prepend deny from " + v4 + " to any";
const std::string ban6 = "prepend deny from " + v6 + " to any";
const std::string unban4 = "delete deny from " + v4 + " to any";
const std::string unban6 = "delete deny from " + v6 + " to any";
const std::string ssh = "allow 22/tcp";
const std::string ssh6 = "allow 22/tcp (v6)";
// Rules are compared in the form text_of writes, which has no "to any" and marks IPv6 at the end.
// That is why these differ from the commands above.
const std::string deny4 = "deny from " + v4;
const std::string deny6 = "deny from " + v6 + " (v6)";
const std::string bad_address = "ERROR: Bad source address\n";
const std::string normalised = "WARN: Rule changed after normalization\n";

// clang-format off
const firewall_case cases[] = {
  // name, start, before, command, stdout, stderr, exit status, rules afterwards
  {"prepend_v4", start::typical, {}, ban4, "Rule inserted\n", "", 0, {deny4, ssh, ssh6}},
  {"prepend_v6", start::typical, {}, ban6, "Rule inserted (v6)\n", "", 0, {ssh, deny6, ssh6}},
  {"prepend_existing_v4", start::typical, {ban4}, ban4,
   "Skipping inserting existing rule\n", "", 0, {deny4, ssh, ssh6}},
  {"prepend_existing_v6", start::typical, {ban6}, ban6,
   "Skipping inserting existing rule (v6)\n", "", 0, {ssh, deny6, ssh6}},
  {"prepend_on_empty_list_v4", start::empty, {}, ban4, "Rule added\n", "", 0, {deny4}},
  {"prepend_on_empty_list_v6", start::empty, {ban4}, ban6, "Rule added (v6)\n", "", 0,
   {deny4, deny6}},
  {"prepend_goes_first", start::typical, {"prepend deny from 10.0.0.1 to any"}, ban4,
   "Rule inserted\n", "", 0, {deny4, "deny from 10.0.0.1", ssh, ssh6}},
  {"insert_1_v4", start::typical, {}, "insert 1 deny from " + v4 + " to any",
   "Rule inserted\n", "", 0, {deny4, ssh, ssh6}},
  {"insert_1_on_empty_list", start::empty, {}, "insert 1 deny from " + v4 + " to any",
   "", "ERROR: Invalid position '1'\n", 1, {}},
  {"insert_1_existing", start::typical, {ban4}, "insert 1 deny from " + v4 + " to any",
   "Skipping inserting existing rule\n", "", 0, {deny4, ssh, ssh6}},
  {"insert_1_v6_numbers_the_v4_rule", start::typical, {}, "insert 1 deny from " + v6 + " to any",
   "", "ERROR: Invalid position '1'\n", 1, {ssh, ssh6}},
  {"insert_first_v6_position", start::typical, {}, "insert 2 deny from " + v6 + " to any",
   "Rule inserted (v6)\n", "", 0, {ssh, deny6, ssh6}},
  {"insert_past_the_end", start::typical, {}, "insert 3 deny from " + v4 + " to any",
   "", "ERROR: Invalid position '3'\n", 1, {ssh, ssh6}},
  {"insert_0", start::typical, {}, "insert 0 deny from " + v4 + " to any",
   "", "ERROR: Cannot insert rule at position '0'\n", 1, {ssh, ssh6}},
  {"delete_present_v4", start::typical, {ban4}, unban4, "Rule deleted\n", "", 0, {ssh, ssh6}},
  {"delete_present_v6", start::typical, {ban6}, unban6, "Rule deleted (v6)\n", "", 0,
   {ssh, ssh6}},
  {"delete_absent_v4", start::typical, {}, unban4, "Could not delete non-existent rule\n", "", 0,
   {ssh, ssh6}},
  {"delete_absent_v6", start::typical, {}, unban6,
   "Could not delete non-existent rule (v6)\n", "", 0, {ssh, ssh6}},
  {"disabled_prepend", start::disabled, {}, ban4, "Rules updated\n", "", 0, {deny4, ssh, ssh6}},
  {"disabled_prepend_v6", start::disabled, {}, ban6, "Rules updated (v6)\n", "", 0,
   {ssh, deny6, ssh6}},
  {"disabled_prepend_existing", start::disabled, {ban4}, ban4,
   "Skipping inserting existing rule\n", "", 0, {deny4, ssh, ssh6}},
  {"disabled_delete_present", start::disabled, {ban4}, unban4, "Rules updated\n", "", 0,
   {ssh, ssh6}},
  {"disabled_delete_absent", start::disabled, {}, unban4,
   "Could not delete non-existent rule\n", "", 0, {ssh, ssh6}},
  {"allow_existing_port", start::typical, {}, "allow 22/tcp",
   "Skipping adding existing rule\nSkipping adding existing rule (v6)\n", "", 0, {ssh, ssh6}},
  {"allow_new_port", start::empty, {}, "allow 22/tcp", "Rule added\nRule added (v6)\n", "", 0,
   {ssh, ssh6}},
  {"deny_replaces_allow", start::typical, {}, "deny 22/tcp",
   "Rule updated\nRule updated (v6)\n", "", 0, {"deny 22/tcp", "deny 22/tcp (v6)"}},
  {"bad_port", start::typical, {}, "allow 99999/tcp", "", "ERROR: Bad port\n", 1, {ssh, ssh6}},
  {"address_with_semicolon", start::typical, {}, "prepend deny from '1.2.3.4;' to any",
   "", bad_address, 1, {ssh, ssh6}},
  {"address_not_hex", start::typical, {}, "prepend deny from ::g to any", "", bad_address, 1,
   {ssh, ssh6}},
  {"address_empty", start::typical, {}, "prepend deny from '' to any", "", bad_address, 1,
   {ssh, ssh6}},
  {"address_octet_too_big", start::typical, {}, "delete deny from 256.1.1.1 to any",
   "", bad_address, 1, {ssh, ssh6}},
  {"address_leading_zero", start::typical, {}, "prepend deny from 010.1.1.1 to any",
   "", bad_address, 1, {ssh, ssh6}},
  {"address_normalised", start::typical, {}, "prepend deny from 2001:0DB8:0:0::1 to any",
   "Rule inserted (v6)\n", normalised, 0, {ssh, deny6, ssh6}},
  {"address_upper_case_is_no_change", start::typical, {ban6},
   "prepend deny from 2001:DB8::1 to any", "Skipping inserting existing rule (v6)\n", "", 0,
   {ssh, deny6, ssh6}},
  {"host_prefix_dropped", start::typical, {}, "prepend deny from " + v4 + "/32 to any",
   "Rule inserted\n", "", 0, {deny4, ssh, ssh6}},
  {"network_address_taken", start::typical, {}, "prepend deny from 1.2.3.4/24 to any",
   "Rule inserted\n", normalised, 0, {"deny from 1.2.3.0/24", ssh, ssh6}},
  {"status_numbered", start::typical, {ban4, ban6}, "status numbered",
   "Status: active\n\n"
   "     To                         Action      From\n"
   "     --                         ------      ----\n"
   "[ 1] Anywhere                   DENY IN     192.168.2.74              \n"
   "[ 2] 22/tcp                     ALLOW IN    Anywhere                  \n"
   "[ 3] Anywhere (v6)              DENY IN     2001:db8::1               \n"
   "[ 4] 22/tcp (v6)                ALLOW IN    Anywhere (v6)             \n\n",
   "", 0, {deny4, ssh, deny6, ssh6}},
  {"status", start::typical, {}, "status",
   "Status: active\n\n"
   "To                         Action      From\n"
   "--                         ------      ----\n"
   "22/tcp                     ALLOW       Anywhere                  \n"
   "22/tcp (v6)                ALLOW       Anywhere (v6)             \n\n",
   "", 0, {ssh, ssh6}},
  {"status_empty", start::empty, {}, "status numbered", "Status: active\n", "", 0, {}},
  {"status_disabled", start::disabled, {}, "status numbered", "Status: inactive\n", "", 0,
   {ssh, ssh6}},
  {"enable", start::disabled, {}, "--force enable",
   "Firewall is active and enabled on system startup\n", "", 0, {ssh, ssh6}},
  {"disable", start::typical, {}, "disable", "Firewall stopped and disabled on system startup\n",
   "", 0, {ssh, ssh6}},
};
// clang-format on

TEST(StandInTable, AnswersAsUfwDoes) {
  // A row named "typical" in its start column takes neither branch below and runs on the firewall
  // as it was constructed.
  for (const firewall_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new firewall for each row keeps rules, hooks and logs of one row out of the next. It goes
    // out of scope before the next one is built.
    fake_firewall fresh;
    if (c.from == start::empty) {
      fresh.set_empty();
    } else if (c.from == start::disabled) {
      fresh.set_enabled(false);
    }
    const std::string err_file = fresh.dir() + "/stderr.txt";
    for (const std::string& step : c.before) {
      // Output of the preparing steps is dropped and their status ignored. A step that went wrong
      // shows up in the final answer or in the rule list instead. Their errors are overwritten
      // when the command under test reopens err_file.
      run_shell("sudo -n ufw " + step + " >/dev/null", err_file);
    }
    const shell_result result = run_shell("sudo -n ufw " + c.command, err_file);
    // EXPECT rather than ASSERT lets a failing row report each of its differences and the
    // remaining rows still run.
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(fresh.rules(), c.rules);
  }
}

TEST_F(StandInTest, LogsEachCallAsItsArguments) {
  ufw(ban4);
  // The extra blanks vanish when the shell splits the words, so the log is expected to hold the
  // same text as unban4, with single blanks.
  ufw("delete   deny from " + v4 + " to any");
  ufw("status");
  EXPECT_EQ(firewall.calls(), (std::vector<std::string>{ban4, unban4, "status"}));
}

TEST_F(StandInTest, AnswerHookPrintsExactBytesAndChangesNothing) {
  // Two lines where one is usual, no bytes at all, and 300 bytes without a line feed: the hook has
  // to pass them on without adding or trimming anything. The empty string is a set answer, which
  // differs from having none.
  for (const std::string& answer :
       {std::string("Rule added\nRule added\n"), std::string(""), std::string(300, 'x')}) {
    firewall.set_answer(answer);
    const shell_result result = ufw(ban4);
    EXPECT_EQ(result.out, answer);
    EXPECT_EQ(result.status, 0);
    // The canned answer replaces the command's effect as well as its output, so the ban must not
    // be in the list.
    EXPECT_EQ(firewall.deny_rules_for(v4), 0);
  }
  firewall.clear_answer();
  // With the hook gone the same ban is carried out. "Rule inserted" instead of "Skipping inserting
  // existing rule" confirms that the three hooked calls stored nothing.
  EXPECT_EQ(ufw(ban4).out, "Rule inserted\n");
  // Three hooked calls and one real one: calls are logged even while an answer is set.
  EXPECT_EQ(firewall.calls().size(), 4u);
}

TEST_F(StandInTest, DelayedAnswerIsStillTheAnswer) {
  // The test checks that a delayed command still answers and stores its rule. It does not measure
  // the time taken.
  firewall.set_delay_ms(50);
  EXPECT_EQ(ufw(ban4).out, "Rule inserted\n");
  EXPECT_EQ(firewall.deny_rules_for(v4), 1);
}

// Starts 24 separate ufw processes at about the same time. If two of them loaded the same lists
// and stored them one after the other, the later store would drop the earlier ban; the final
// counts would show that.
TEST_F(StandInTest, ConcurrentBansLoseNoRule) {
  constexpr int bans = 24;
  // The vector has its full size before the threads start, so each thread writes its own element
  // and nothing is reallocated under them.
  std::vector<shell_result> results(bans);
  std::vector<std::thread> threads;
  for (int i = 0; i < bans; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run;
    // the rest is shared by reference.
    threads.emplace_back([&, i] {
      results[i] =
          run_shell("sudo -n ufw prepend deny from 10.0.0." + std::to_string(i) + " to any",
                    firewall.dir() + "/stderr." + std::to_string(i));
    });
  }
  // The results may be read only after the joins, which also keep the referenced locals alive as
  // long as the threads need them.
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < bans; ++i) {
    // The IPv4 list already holds the 22/tcp rule, so whichever process comes first gets "Rule
    // inserted" and not the "Rule added" of an empty list.
    EXPECT_EQ(results[i].out, "Rule inserted\n") << i;
    EXPECT_EQ(firewall.deny_rules_for("10.0.0." + std::to_string(i)), 1) << i;
  }
  // 24 bans and the two 22/tcp rules the firewall starts with make 26.
  EXPECT_EQ(firewall.rules().size(), bans + 2u);
  EXPECT_EQ(firewall.calls().size(), static_cast<std::size_t>(bans));
}

TEST_F(StandInTest, DenyRulesForCountsAsUfwStores) {
  ufw("prepend deny from 2001:0db8::1 to any");
  ufw(ban4);
  // The rule was written as 2001:0db8::1 and is asked for in another spelling. Both stand for
  // 2001:db8::1, so the count has to compare the stored form, not the text as given.
  EXPECT_EQ(firewall.deny_rules_for("2001:DB8:0::1"), 1);
  EXPECT_EQ(firewall.deny_rules_for(v4), 1);
  EXPECT_EQ(firewall.deny_rules_for("192.168.2.75"), 0);
  // Text that is no address counts as zero rules instead of raising an error.
  EXPECT_EQ(firewall.deny_rules_for("not an address"), 0);
}

TEST_F(StandInTest, RefusesToRunWithoutStateDir) {
  const shell_result result =
      run_shell("env -u SENTREL_FAKEFW_DIR ufw status", firewall.dir() + "/stderr.txt");
  // Status 2 sets a wrongly set up test apart from a command that ufw itself would refuse with 1.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("SENTREL_FAKEFW_DIR is not set"), std::string::npos);
}

TEST_F(StandInTest, NamesWhatItDoesNotImitate) {
  const shell_result result = ufw("reject from " + v4);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The message has to repeat the whole command, so that a test using an unsupported form shows
  // which one it was. Only this part of the text is pinned.
  EXPECT_NE(result.err.find("does not imitate 'ufw reject from " + v4 + "'"), std::string::npos);
}

TEST_F(StandInTest, SudoRunsItsArguments) {
  const std::string err_file = firewall.dir() + "/stderr.txt";
  // Here a becomes $0 and 'b c' becomes $1. If sudo split its arguments again, $1 would be just b
  // and the output "a b".
  EXPECT_EQ(run_shell("sudo sh -c 'echo \"$0 $1\"; exit 3' a 'b c'", err_file).out, "a b c\n");
  // The command's own exit status has to come through unchanged.
  EXPECT_EQ(run_shell("sudo sh -c 'exit 3'", err_file).status, 3);
  const shell_result missing = run_shell("sudo no-such-command-here", err_file);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "sudo: no-such-command-here: command not found\n");
}

TEST(FakeFirewallEnvironment, IsSetForChildrenAndRestored) {
  // Constructing a string from a null pointer is not allowed, so this test needs PATH to be set
  // when it starts.
  const std::string path_before = std::getenv("PATH");
  std::string dir;
  {
    // The inner block ends the firewall's life, so that the checks after it can see what its
    // destructor restored and removed. The directory name is copied out beforehand for that
    // purpose.
    fake_firewall firewall;
    dir = firewall.dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(std::string(std::getenv("SENTREL_FAKEFW_DIR")), dir);
    EXPECT_EQ(std::string(std::getenv("PATH")), firewall.bin_dir() + ":" + path_before);
    // `command -v` prints the path the shell would run, one line for each name, which proves the
    // lookup without running either program.
    EXPECT_EQ(run_shell("command -v sudo; command -v ufw", dir + "/stderr.txt").out,
              firewall.bin_dir() + "/sudo\n" + firewall.bin_dir() + "/ufw\n");
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), path_before);
  // A null pointer means the variable is gone; one that was merely emptied would give "".
  EXPECT_EQ(std::getenv("SENTREL_FAKEFW_DIR"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The stand-in's state directory and the tests' temporary directories follow
// one TMPDIR rule: set and not empty, under it; unset or empty, under /tmp
// (never a folder at the filesystem root).
TEST(FakeFirewallEnvironment, StateDirectoryFollowsTheTmpdirRule) {
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because a later setenv or unsetenv may invalidate the text getenv points
  // to. After that, saved itself serves only to tell unset from set.
  const std::string saved_value = saved != nullptr ? saved : "";
  // Created before TMPDIR is touched, and kept until after the loop because the last row uses it
  // as the parent directory.
  const temp_dir base;
  struct tmpdir_case {
    const char* name;
    const char* value;  // nullptr: unset
    std::string parent;
  };
  const tmpdir_case cases[] = {
      {"unset", nullptr, "/tmp"},
      {"empty", "", "/tmp"},
      {"set", base.path().c_str(), base.path()},
  };
  for (const tmpdir_case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.value != nullptr) {
      ::setenv("TMPDIR", row.value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Both objects are built after the variable has been changed, so they pick up this row's
    // value, and both are gone before the next row changes it again.
    const fake_firewall firewall;
    const temp_dir dir;
    EXPECT_EQ(std::filesystem::path(firewall.dir()).parent_path(), row.parent);
    EXPECT_EQ(std::filesystem::path(dir.path()).parent_path(), row.parent);
  }
  // Unset and empty are different states to restore, hence two branches. The EXPECT checks above
  // do not leave the test on failure, so this point is still reached.
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace vekdor::testing
