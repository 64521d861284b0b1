// sentrel_bench_import ENTRIES CHANGED [addresses]   (bench/blocklist.sh runs it inside a
// private namespace; it changes that namespace's nftables table inet sentrel)
//
// A blocklist of ENTRIES entries (nine in ten IPv4 addresses, the rest /28
// prefixes and IPv6 /64s, every line with a comment after it) imported
// through the registry's library call into the kernel sets, then imported
// again with CHANGED entries replaced by new ones; with "addresses", every
// entry is an IPv4 address. Prints
//   "import ENTRIES seconds S peak_mb P"
//   "reimport ENTRIES changed CHANGED seconds S"
//   "parse_only ENTRIES seconds S"  (an import of the list under a name
//                                    whose every entry is whitelisted: the
//                                    reading, sorting and whitelist, no batch)
// and checks the registry's bans afterwards (reading a million elements back
// from the kernel takes minutes; tests/realfw checks the sets themselves). Exit status 0, 1 when a
// step failed, 2 on usage.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "vekdor/sentrel.hpp"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024;
    }
  }
  return 0;
}

// Whether the list holds addresses only (the third argument "addresses"):
// the address sets alone, without the interval sets.
bool addresses_only = false;

// Entry `index` of the list: an IPv4 address from 10.0.0.0/8, a /28 from
// 11.0.0.0/8 or an IPv6 /64 from 2001:db8::/32, none inside another.
std::string entry(std::size_t index) {
  const std::size_t kind = index % 10;
  const std::size_t n = index / 10;
  if (addresses_only) {
    return vekdor::bench::numbered_address(index);
  }
  if (kind < 9) {
    return vekdor::bench::numbered_address(index - index / 10);  // distinct, in 10/8
  }
  if (n % 2 == 0) {
    const std::size_t net = n / 2;  // up to 2^20 /28s
    return "11." + std::to_string((net >> 12) & 255) + '.' + std::to_string((net >> 4) & 255) +
           '.' + std::to_string((net & 15) << 4) + "/28";
  }
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::/64", (n >> 16) & 0xffff, n & 0xffff);
  return text;
}

std::string list_text(std::size_t first, std::size_t count) {
  std::string text = "; bench list\n";
  text.reserve(count * 32);
  for (std::size_t index = first; index < first + count; ++index) {
    text += entry(index);
    text += " ; SBL";
    text += std::to_string(index);
    text += '\n';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "addresses")) {
    std::fprintf(stderr, "usage: sentrel_bench_import ENTRIES CHANGED [addresses]\n");
    return 2;
  }
  addresses_only = argc == 4;
  const std::size_t count = std::strtoull(argv[1], nullptr, 10);
  const std::size_t changed = std::strtoull(argv[2], nullptr, 10);
  vekdor::options settings;
  settings.db_path = vekdor::bench::scratch_dir() + "/import.db";
  settings.firewall = vekdor::firewall_kind::nftables;
  settings.cut_connections = false;
  vekdor::sentrel registry(settings);

  const std::string first = list_text(0, count);
  // The same list less its first CHANGED entries, and as many new ones.
  const std::string second = list_text(changed, count);
  malloc_trim(0);

  steady::time_point start = steady::now();
  const vekdor::import_report imported = registry.import_list("bench", first);
  std::printf("import %zu%s seconds %.3f peak_mb %.0f\n", count, addresses_only ? " addresses" : "",
              seconds_since(start), peak_mb());
  std::fflush(stdout);
  start = steady::now();
  const vekdor::import_report again = registry.import_list("bench", second);
  std::printf("reimport %zu changed %zu seconds %.3f\n", count, changed, seconds_since(start));

  registry.add_white_list("0.0.0.0/0");
  registry.add_white_list("::/0");
  start = steady::now();
  registry.import_list("whitelisted", first);
  std::printf("parse_only %zu seconds %.3f\n", count, seconds_since(start));

  const bool ok = imported.added == count && imported.firewall_ok && imported.store_ok &&
                  again.added == changed && again.lifted == changed && again.firewall_ok &&
                  again.store_ok && registry.bans().size() == count &&
                  registry.is_banned(entry(count)) && !registry.is_banned(entry(0));
  if (!ok) {
    std::fprintf(stderr,
                 "sentrel_bench_import: added %zu/%zu (firewall %d store %d), re-import added "
                 "%zu lifted %zu (firewall %d store %d), %zu bans\n",
                 imported.added, count, imported.firewall_ok, imported.store_ok, again.added,
                 again.lifted, again.firewall_ok, again.store_ok, registry.bans().size());
    return 1;
  }
  return 0;
}
