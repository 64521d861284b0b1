// Entry point of the real-firewall tests. They change the firewall of the
// machine they run on, so they run only inside the private namespace that
// netns_run.sh makes, never against a host's own firewall: anywhere else the
// program refuses before any test starts.
//
// Exit status: GoogleTest's; 77 (SKIPPED under CTest) when it refuses or a
// test skipped itself, which is 1 under CI (CI=true), where the real-firewall
// proof must never vanish as a skip; 1 when the filter selected no test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

constexpr int cannot_run_here = 77;

// The target of a /proc/.../ns/net link, empty when it cannot be read.
std::string net_namespace_of(const char* link) {
  char target[128] = {};
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Why this process is not inside a netns_run.sh namespace; empty when it is.
// netns_run.sh names the namespace it made; a process elsewhere, even one
// that inherited the name, sits in another namespace.
std::string why_not_private() {
  const char* made = std::getenv("NETNS_RUN_NET_NAMESPACE");
  if (made == nullptr || *made == '\0') {
    return "NETNS_RUN_NET_NAMESPACE is not set";
  }
  const std::string own = net_namespace_of("/proc/self/ns/net");
  if (own.empty() || own != made) {
    return "this process's network namespace (" + own + ") is not the one netns_run.sh made (" +
           made + ")";
  }
  const std::string host = net_namespace_of("/proc/1/ns/net");
  if (!host.empty() && host == own) {
    return "this is the network namespace of process 1";
  }
  return std::string();
}

int skipped_status() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true" ? 1 : cannot_run_here;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    const std::string reason = why_not_private();
    if (!reason.empty()) {
      std::cerr << "sentrel_realfw_tests: not inside a private firewall namespace: " << reason
                << "\nRun it through tests/realfw/netns_run.sh (ctest -L realfw does)."
                << std::endl;
      return skipped_status();
    }
  }
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
  if (GTEST_FLAG_GET(list_tests) || status != 0) {
    return status;
  }
  if (tests.test_to_run_count() == 0) {
    std::cerr << "sentrel_realfw_tests: the filter selected no test" << std::endl;
    return 1;
  }
  return tests.skipped_test_count() > 0 ? skipped_status() : 0;
}
