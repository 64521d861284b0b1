// white_list::contains with many prefixes, beside a plain scan of the same
// prefixes: the address absent (every length present is probed) and inside
// the last prefix added.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "white_list.hpp"

namespace vekdor::bench {
namespace {

struct ipv4_prefix {
  std::uint32_t network;
  std::uint32_t mask;
};

std::string dotted(std::uint32_t bits) {
  return std::to_string(bits >> 24U) + "." + std::to_string(bits >> 16U & 0xFFU) + "." +
         std::to_string(bits >> 8U & 0xFFU) + "." + std::to_string(bits & 0xFFU);
}

// The address no prefix holds: 192.0.2.1.
constexpr std::uint32_t absent_bits = 0xC0000201U;

// `count` distinct IPv4 prefixes of lengths 16 to 32 spread over the
// address space, none holding absent_address; one in eight is written as
// its IPv6 form inside ::ffff:0:0/96, the rest as "a.b.c.d/len".
std::vector<ipv4_prefix> prefixes(std::size_t count) {
  std::vector<ipv4_prefix> made;
  for (std::uint32_t seed = 1; made.size() < count; ++seed) {
    const unsigned length = 16 + seed % 17;
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - length);
    const std::uint32_t network = seed * 2654435761U & mask;
    if ((absent_bits & mask) != network) {
      made.push_back({network, mask});
    }
  }
  return made;
}

std::string text_of(const ipv4_prefix& prefix, std::size_t index) {
  unsigned length = 0;
  for (std::uint32_t mask = prefix.mask; mask != 0; mask <<= 1U) {
    ++length;
  }
  return index % 8 == 7 ? "::ffff:" + dotted(prefix.network) + "/" + std::to_string(96 + length)
                        : dotted(prefix.network) + "/" + std::to_string(length);
}

white_list filled(const std::vector<ipv4_prefix>& listed) {
  white_list list;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    list.add(text_of(listed[index], index));
  }
  return list;
}

void white_list_absent(benchmark::State& state) {
  const white_list list = filled(prefixes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.contains(absent_address));
  }
}

void white_list_inside_last(benchmark::State& state) {
  const std::vector<ipv4_prefix> listed = prefixes(static_cast<std::size_t>(state.range(0)));
  const white_list list = filled(listed);
  const std::string inside = dotted(listed.back().network | (~listed.back().mask & 1U));
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.contains(inside));
  }
}

// The baseline: the same prefixes as bits in a vector, scanned front to back
// with the address already parsed.
void prefix_scan_absent(benchmark::State& state) {
  const std::vector<ipv4_prefix> listed = prefixes(static_cast<std::size_t>(state.range(0)));
  std::uint32_t address = absent_bits;
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    bool found = false;
    for (const ipv4_prefix& prefix : listed) {
      found = found || (address & prefix.mask) == prefix.network;
    }
    benchmark::DoNotOptimize(found);
  }
}

BENCHMARK(white_list_absent)->ArgName("prefixes")->Arg(10)->Arg(1'000)->Arg(10'000)->Arg(100'000);
BENCHMARK(white_list_inside_last)->ArgName("prefixes")->Arg(10)->Arg(10'000);
BENCHMARK(prefix_scan_absent)->ArgName("prefixes")->Arg(10)->Arg(1'000)->Arg(10'000);

}  // namespace
}  // namespace vekdor::bench
