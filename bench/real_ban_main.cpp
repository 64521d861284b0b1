// sentrel_bench_real_ban [--nftables] ADDRESS...
//
// Times the registry against whatever `sudo ufw` is on PATH (real_firewall.sh
// runs it inside a private namespace), or with --nftables against the
// kernel-set firewall (table inet sentrel): bans every address in turn, then
// lifts them all again through unban(0), oldest first. Prints two lines,
//   ban SECONDS
//   unban SECONDS
// each the wall time of its whole phase. The store lives in a temporary
// directory; construction and destruction are not timed.
// Exit status 0 when every ban and unban succeeded, 1 otherwise, 2 on usage.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "never_expires.hpp"
#include "temp_dir.hpp"
#include "vekdor/sentrel.hpp"

namespace {

constexpr std::uint32_t fail_minutes = 30;
constexpr std::uint32_t fail_limit = 3;

// Runs `step` for each index below `count`; returns the seconds taken and
// whether every step succeeded.
template <typename Step>
std::pair<double, bool> timed_phase(std::size_t count, Step step) {
  bool all_ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t index = 0; index < count; ++index) {
    all_ok = step(index) && all_ok;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {took.count(), all_ok};
}

}  // namespace

int main(int argc, char** argv) {
  const bool nftables = argc > 1 && std::string(argv[1]) == "--nftables";
  if (argc < (nftables ? 3 : 2)) {
    std::fprintf(stderr, "usage: sentrel_bench_real_ban [--nftables] ADDRESS...\n");
    return 2;
  }
  const std::vector<std::string> addresses(argv + (nftables ? 2 : 1), argv + argc);
  const vekdor::testing::temp_dir dir;
  vekdor::options settings;
  settings.ban_minutes = vekdor::testing::never_expires_minutes;
  settings.fail_minutes = fail_minutes;
  settings.fail_limit = fail_limit;
  settings.db_path = dir.file("sentrel.db");
  if (nftables) {
    settings.firewall = vekdor::firewall_kind::nftables;
    settings.cut_connections = false;  // as ufw's column: the ban alone
  }
  std::unique_ptr<vekdor::sentrel> kept;
  try {
    kept = nftables ? std::make_unique<vekdor::sentrel>(settings)
                    : std::make_unique<vekdor::sentrel>(settings.ban_minutes, fail_minutes,
                                                        fail_limit, settings.db_path);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sentrel_bench_real_ban: %s\n", error.what());
    return 1;
  }
  vekdor::sentrel& registry = *kept;

  const auto [ban_seconds, bans_ok] = timed_phase(
      addresses.size(), [&](std::size_t index) { return registry.ban(addresses[index]); });
  const auto [unban_seconds, unbans_ok] =
      timed_phase(addresses.size(), [&](std::size_t) { return registry.unban(0); });

  std::printf("ban %.6f\nunban %.6f\n", ban_seconds, unban_seconds);
  if (!bans_ok || !unbans_ok) {
    std::fprintf(stderr, "sentrel_bench_real_ban: %s\n",
                 bans_ok ? "an unban failed" : "a ban failed");
    return 1;
  }
  return 0;
}
