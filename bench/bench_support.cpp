/*
 * Builds the stores and registries the benchmarks measure, and runs the measurements that need
 * several threads. The registry getters share one map, keyed by kind and size, which they fill on
 * first use and release_kept_registries empties. That map, the store numbering and the whitelist
 * fill times are statics without a lock, so whatever adds to them has to run on a single thread.
 * Store files go into one scratch directory that lasts until the program exits.
 */
#include "bench_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "store_format.hpp"
#include "temp_dir.hpp"
#include "vekdor/exec.hpp"

namespace vekdor::bench {

namespace {

// Kept registries by kind and size; destroyed by release_kept_registries.
std::map<std::pair<char, std::size_t>, std::unique_ptr<sentrel>>& kept() {
  // The kind in the key keeps registries of equal size apart: 'b' for loaded bans, 'f' for failure
  // counters, 'w' for whitelists.
  static std::map<std::pair<char, std::size_t>, std::unique_ptr<sentrel>> registries;
  return registries;
}

// The kept registry of `kind` and `size`, built by `build` on first use. A
// second call only looks it up (std::map::find), so benchmark threads may
// call it at once after a first single-threaded call.
template <typename Build>
sentrel& kept_registry(char kind, std::size_t size, Build build) {
  const auto found = kept().find({kind, size});
  if (found != kept().end()) {
    return *found->second;
  }
  // The reference stays valid as the map grows, because the registry sits behind a unique_ptr and
  // does not move. It dangles once release_kept_registries has run.
  return *kept().emplace(std::make_pair(kind, size), build()).first->second;
}

std::unique_ptr<sentrel> make_registry(const std::string& store) {
  return std::make_unique<sentrel>(never_expires_minutes, never_expires_minutes, unreachable_limit,
                                   store);
}

std::string fresh_store_path() {
  static std::size_t made = 0;
  return scratch_dir() + "/store-" + std::to_string(made++) + ".db";
}

}  // namespace

// Runs before any other thread exists (see the header), so the environment
// is not read or written concurrently.
void use_instant_firewall() {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  // The old value is copied into `searched` before setenv may invalidate `path`. The colon is
  // added only when PATH was set, since an empty entry would mean the current directory.
  const std::string searched =
      std::string(SENTREL_INSTANT_FIREWALL_DIR) + (path != nullptr ? std::string(":") + path : "");
  ::setenv("PATH", searched.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

const std::string& scratch_dir() {
  static const testing::temp_dir dir;
  return dir.path();
}

std::vector<_ban> bans(std::size_t count, std::time_t banned_at) {
  std::vector<_ban> list;
  list.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    list.push_back(_ban{numbered_address(index), banned_at, banned_at + never_expires_seconds});
  }
  return list;
}

std::string write_store(std::size_t count, std::time_t banned_at) {
  std::string path = fresh_store_path();
  std::string text;
  testing::write_file(path, std::string(store::write_contents(bans(count, banned_at),
                                                              never_expires_seconds, text)));
  return path;
}

sentrel& loaded_registry(std::size_t count) {
  return kept_registry('b', count,
                       [count] { return make_registry(write_store(count, std::time(nullptr))); });
}

sentrel& counting_registry(std::size_t counters) {
  return kept_registry('f', counters, [counters] {
    std::unique_ptr<sentrel> registry = make_registry(fresh_store_path());
    // One fail for each address creates its counter, and the unreachable limit keeps these calls
    // from banning anything.
    for (const std::string& counted : numbered_addresses(counters)) {
      registry->fail(counted);
    }
    return registry;
  });
}

std::map<std::size_t, double>& white_list_fill_times() {
  static std::map<std::size_t, double> seconds;
  return seconds;
}

sentrel& white_listed_registry(std::size_t entries) {
  return kept_registry('w', entries, [entries] {
    std::unique_ptr<sentrel> registry = make_registry(fresh_store_path());
    // The addresses are built before the clock starts, so the recorded time is that of
    // add_white_list alone. It is recorded once per size, as this lambda runs only when the
    // registry is first built.
    const std::vector<std::string> listed = numbered_addresses(entries);
    const auto start = std::chrono::steady_clock::now();
    registry->add_white_list(listed);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    white_list_fill_times()[entries] = took.count();
    return registry;
  });
}

double white_list_fill_seconds(std::size_t entries) {
  const auto found = white_list_fill_times().find(entries);
  return found == white_list_fill_times().end() ? -1 : found->second;
}

double ban_from_threads(sentrel& registry, std::size_t total, std::size_t threads,
                        bool& all_banned) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // The clock also covers starting and joining the threads.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      // The shared counter hands each index to exactly one thread, whatever their speeds. With
      // 1,000 bans and 32 threads it ends at 1,032, each thread having drawn one index past the
      // end to stop.
      for (std::size_t at = next++; at < total; at = next++) {
        if (!registry.ban(numbered_address(at))) {
          failed = true;
        }
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  all_banned = !failed;
  return took.count();
}

fail_latencies fail_beside_ban_latencies(sentrel& registry, std::size_t threads) {
  constexpr std::size_t calls_per_thread = 20'000;
  std::atomic<bool> banning{true};
  std::atomic<bool> ban_failed{false};
  std::thread banner([&] {
    // Callers use indices up to (threads - 1) * 20,000 + 999, which is 300,999 for 16 threads, so
    // the banned addresses stay apart from the counted ones for up to 50 threads.
    for (std::size_t at = 1'000'000; banning; ++at) {
      if (!registry.ban(numbered_address(at))) {
        ban_failed = true;
      }
    }
  });
  // Sized before the threads start, so each caller fills its own vector without a lock and the
  // outer one never moves.
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      latencies[t].reserve(calls_per_thread);
      for (std::size_t call = 0; call < calls_per_thread; ++call) {
        // Each thread goes round 1,000 addresses of its own 20 times, thread 2 using 40,000 to
        // 40,999. The address is made before the clock starts, so its formatting is not timed.
        const std::string address = numbered_address(t * calls_per_thread + call % 1000);
        const auto start = std::chrono::steady_clock::now();
        registry.fail(address);
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        latencies[t].push_back(took.count());
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  // Counted before the banner is told to stop, so a ban that finishes during the join is left out.
  const std::size_t bans_meanwhile = registry.bans().size();
  banning = false;
  banner.join();
  std::vector<double> all;
  for (const std::vector<double>& one : latencies) {
    all.insert(all.end(), one.begin(), one.end());
  }
  std::sort(all.begin(), all.end());
  // Needs at least one thread, as an empty list has no element to pick. 16 threads give 320,000
  // sorted samples, with p50 at index 160,000 and p99 at 316,800.
  return {all[all.size() / 2], all[all.size() * 99 / 100], all.back(), bans_meanwhile, ban_failed};
}

// Any exit status but 0 gives false, so a missing table looks the same as a missing element.
bool is_ipv4_set_element(const std::string& table, const std::string& address) {
  return run_command({"nft", "get", "element", "inet", table, "banned_ipv4", "{ " + address + " }"},
                     "", standard_error::in_output, std::chrono::minutes(5))
             .exit_status == 0;
}

std::size_t count_argument(const std::vector<std::string>& args, std::size_t at) {
  // Parsing stops at the first character that is not a digit: "12x" gives 12, and text without a
  // leading number gives 0.
  return at < args.size() ? static_cast<std::size_t>(std::strtoull(args[at].c_str(), nullptr, 10))
                          : 0;
}

void destroy_together(std::vector<std::unique_ptr<sentrel>>& registries) {
  std::vector<std::thread> stoppers;
  stoppers.reserve(registries.size());
  for (std::unique_ptr<sentrel>& registry : registries) {
    // Each thread takes ownership of one registry and runs its destructor, which leaves null
    // pointers in the vector until the clear below.
    stoppers.emplace_back([owned = std::move(registry)]() mutable { owned.reset(); });
  }
  for (std::thread& stopper : stoppers) {
    stopper.join();
  }
  registries.clear();
}

void release_kept_registries() {
  std::vector<std::unique_ptr<sentrel>> registries;
  for (auto& entry : kept()) {
    // Moved out before the map is cleared, because clearing it with the registries inside would
    // destroy them one after another.
    registries.push_back(std::move(entry.second));
  }
  kept().clear();
  destroy_together(registries);
}

}  // namespace vekdor::bench
