// What the benchmarks share: the instant stand-in firewall on PATH, a scratch
// directory, store files of a given size and registries that are built once
// and kept for the whole run (destroying one can take up to a second, the
// rest of its sweeper's current one-second wait).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "never_expires.hpp"
#include "numbered_address.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::bench {

// Long enough that nothing expires during a run.
using testing::never_expires_minutes;
constexpr std::int64_t never_expires_seconds = std::int64_t{never_expires_minutes} * 60;
// A failure limit that counting never reaches.
constexpr std::uint32_t unreachable_limit = 0xFFFFFFFFU;

// Puts the instant stand-in `sudo` first on PATH. Call once from main, before
// any registry or other thread exists.
void use_instant_firewall();

// The run's scratch directory, removed at exit.
const std::string& scratch_dir();

// Distinct addresses come from testing::numbered_address (numbered_address.hpp).
using testing::numbered_address;
using testing::numbered_addresses;

// An address that no benchmark puts on a list.
inline const std::string absent_address = "192.0.2.1";

// Writes a store of `count` lines (numbered_address(0), numbered_address(1),
// ...), each banned at `banned_at`, to a new file in the scratch directory; returns its path.
std::string write_store(std::size_t count, std::time_t banned_at);

// `count` bans of numbered_address(0), numbered_address(1), ..., each made at
// `banned_at`.
std::vector<_ban> bans(std::size_t count, std::time_t banned_at);

// Registries kept for the whole run, built on the first call for a size,
// which must come from a single thread (a threaded benchmark's Setup hook);
// later calls only look the registry up and may come from any thread.
//   loaded_registry: `count` bans loaded from a store, none expiring.
//   counting_registry: `counters` failure counters of numbered_address(i), each
//     counted once, none expiring and none near the limit.
//   white_listed_registry: a whitelist of `entries` addresses.
sentrel& loaded_registry(std::size_t count);
sentrel& counting_registry(std::size_t counters);
sentrel& white_listed_registry(std::size_t entries);

// Seconds that add_white_list took to fill white_listed_registry(entries);
// negative before that registry exists.
double white_list_fill_seconds(std::size_t entries);

// Bans numbered_address(0) to numbered_address(total - 1) from `threads`
// threads at once; returns the seconds from the first call to the last
// return. `all_banned` is false when a ban failed.
double ban_from_threads(sentrel& registry, std::size_t total, std::size_t threads,
                        bool& all_banned);

// The latency of fail for counted addresses, 20,000 calls from each of
// `threads` threads, while another thread keeps a ban of a new address in
// flight all the time (numbered_address(1'000'000) first, then upwards).
struct fail_latencies {
  double p50_us;
  double p99_us;
  double max_us;
  std::size_t bans_meanwhile;  // the registry's bans when the callers were done
  bool bans_failed;            // a ban beside the callers returned false
};
fail_latencies fail_beside_ban_latencies(sentrel& registry, std::size_t threads);

// Whether `address` is an element of the IPv4 set of the live nftables table
// `table` (family inet), by `nft get element`, which reads the whole set
// first: a minute or more at 1,000,000 elements. Run it only inside a
// private network namespace.
bool is_ipv4_set_element(const std::string& table, const std::string& address);

// Argument `at` of a program's `args` as a count: 0 when there is none.
std::size_t count_argument(const std::vector<std::string>& args, std::size_t at);

// Destroys `registries` all at once, one thread each, so that their
// one-second sweeper stops overlap; leaves the vector empty.
void destroy_together(std::vector<std::unique_ptr<sentrel>>& registries);

// Destroys the kept registries. Call once from main after the run.
void release_kept_registries();

}  // namespace vekdor::bench
