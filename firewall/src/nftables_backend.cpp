#include "firewall/nftables_backend.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <iterator>
#include <system_error>
#include <thread>

#include "firewall/nft_batch.hpp"
#include "firewall/nft_parts.hpp"
#include "nft_difference.hpp"

namespace vekdor::firewall {

namespace {

std::vector<bool> results_if(bool done, std::vector<bool> accepted) {
  if (!done) {
    accepted.assign(accepted.size(), false);
  }
  return accepted;
}

std::time_t system_time() { return std::time(nullptr); }

// One pass over a batch's elements: each gets a step of `what`, with its
// timeout or none.
struct pass {
  nft_netlink::verb what;
  bool timed;
};

// The steps of `passes` over `elements`, pass after pass, so that the steps
// of one pass stay together and travel in as few messages as can be.
std::vector<nft_netlink::step> steps_for(const std::vector<kernel_element>& elements,
                                         std::initializer_list<pass> passes) {
  std::vector<nft_netlink::step> steps;
  steps.reserve(elements.size() * passes.size());
  for (const pass& each : passes) {
    for (kernel_element element : elements) {
      if (!each.timed) {
        element.timeout_ms = 0;
      }
      steps.push_back({each.what, element});
    }
  }
  return steps;
}

constexpr pass timed_add{nft_netlink::verb::add, true};
// An add that only makes sure the element is there, so that the removal
// after it cannot fail.
constexpr pass plain_add{nft_netlink::verb::add, false};
constexpr pass removal{nft_netlink::verb::remove, false};

// Prefixes live in the interval sets, which only the nft batch text reaches.
bool has_prefix(const std::vector<rule>& rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const rule& ban) { return ban.address.find('/') != std::string::npos; });
}

// Whether a prefix of `denied` and one of `allowed` overlap (one holds the
// other). nft's own check of a batch's intervals does not see the
// deletions made earlier in that batch, and refuses such an addition.
bool prefixes_overlap(const std::vector<rule>& denied, const std::vector<rule>& allowed) {
  struct bits {
    bool ipv6;
    std::array<std::uint8_t, 16> key;
    unsigned length;
  };
  const auto parse = [](const rule& ban, bits& out) {
    set_element element;
    if (!element_for(ban.address, element) || !element.prefix) {
      return false;
    }
    const std::size_t slash = element.text.find('/');
    out.ipv6 = element.ipv6;
    out.length = static_cast<unsigned>(std::stoul(element.text.substr(slash + 1)));
    out.key = {};
    return ::inet_pton(element.ipv6 ? AF_INET6 : AF_INET, element.text.substr(0, slash).c_str(),
                       out.key.data()) == 1;
  };
  const auto same_start = [](const bits& a, const bits& b) {
    const unsigned length = std::min(a.length, b.length);
    for (unsigned bit = 0; bit < length; ++bit) {
      const unsigned mask = 0x80U >> (bit % 8);
      if ((a.key[bit / 8] & mask) != (b.key[bit / 8] & mask)) {
        return false;
      }
    }
    return true;
  };
  std::vector<bits> lifted;
  for (const rule& ban : allowed) {
    bits net{};
    if (parse(ban, net)) {
      lifted.push_back(net);
    }
  }
  for (const rule& ban : denied) {
    bits net{};
    if (parse(ban, net) && std::any_of(lifted.begin(), lifted.end(), [&](const bits& other) {
          return other.ipv6 == net.ipv6 && same_start(other, net);
        })) {
      return true;
    }
  }
  return false;
}

// The netlink steps of a deny of `rules` at `now`, appended to `steps`.
void add_deny_steps(const std::vector<rule>& rules, std::time_t now, std::vector<bool>& accepted,
                    std::vector<nft_netlink::step>& steps) {
  // A renewed ban's element may still be there with its old timeout,
  // which an add would keep: it is taken out first, as in deny_batch.
  std::vector<rule> renewed;
  std::copy_if(rules.begin(), rules.end(), std::back_inserter(renewed),
               [](const rule& ban) { return ban.renews; });
  if (!renewed.empty()) {
    std::vector<bool> ignored;
    const std::vector<nft_netlink::step> removals =
        steps_for(wanted_elements(renewed, now, ignored), {plain_add, removal});
    steps.insert(steps.end(), removals.begin(), removals.end());
  }
  const std::vector<nft_netlink::step> additions =
      steps_for(wanted_elements(rules, now, accepted), {timed_add});
  steps.insert(steps.end(), additions.begin(), additions.end());
}

}  // namespace

nftables_backend::nftables_backend(std::string table, std::unique_ptr<nft_runner> runner,
                                   table_claim claim, std::unique_ptr<nft_netlink> netlink)
    : table_(std::move(table)),
      runner_(std::move(runner)),
      netlink_(std::move(netlink)),
      wall_clock_(system_time),
      given_at_offset_(clock_offset()) {
  if (!is_safe_table_name(table_)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "sentrel: nft_table \"" + table_ +
                                "\" is not a safe table name (a letter, then up to 31 "
                                "letters, digits or underscores)");
  }
  if (!runner_) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "sentrel: nftables table inet " + table_ +
                                " has no way to run nft batches (this build has no libnftables: "
                                "give it a command runner such as sudo -n nft -f -)");
  }
  if (claim == table_claim::exclusive) {
    owner_ = table_owner(table_);
  }
  std::string error;
  if (!runner_->run(setup_batch(table_), error)) {
    fail_setup("cannot set up nftables table inet " + table_, error);
  }
}

std::pair<std::vector<bool>, std::vector<bool>> nftables_backend::change(
    const std::vector<rule>& denied, const std::vector<rule>& allowed) {
  if (denied.empty() || allowed.empty()) {
    return backend::change(denied, allowed);
  }
  std::vector<bool> deny_accepted;
  std::vector<bool> allow_accepted;
  const std::time_t now = wall_clock_();
  bool done = false;
  if (netlink_ && !has_prefix(denied) && !has_prefix(allowed)) {
    std::vector<nft_netlink::step> steps =
        steps_for(wanted_elements(allowed, 0, allow_accepted), {plain_add, removal});
    add_deny_steps(denied, now, deny_accepted, steps);
    done = run_steps(steps);
  } else if (prefixes_overlap(denied, allowed)) {
    // Two transactions, the removals first: the only order nft takes.
    done = run_text(allow_batch(table_, allowed, allow_accepted)) &&
           run_text(deny_batch(table_, denied, now, deny_accepted));
  } else {
    done = run_text(allow_batch(table_, allowed, allow_accepted) +
                    deny_batch(table_, denied, now, deny_accepted));
  }
  if (done) {
    note_timeouts(false);
  }
  return {results_if(done, std::move(deny_accepted)), results_if(done, std::move(allow_accepted))};
}

std::vector<bool> nftables_backend::deny(const std::vector<rule>& rules) {
  std::vector<bool> accepted;
  const std::time_t now = wall_clock_();
  bool done = false;
  if (netlink_ && !has_prefix(rules)) {
    std::vector<nft_netlink::step> steps;
    add_deny_steps(rules, now, accepted, steps);
    done = run_steps(steps);
  } else {
    done = run_text(deny_batch(table_, rules, now, accepted));
  }
  if (done) {
    note_timeouts(false);
  }
  return results_if(done, std::move(accepted));
}

std::vector<bool> nftables_backend::allow(const std::vector<rule>& rules) {
  std::vector<bool> accepted;
  bool done = false;
  if (netlink_ && !has_prefix(rules)) {
    done = run_steps(steps_for(wanted_elements(rules, 0, accepted), {plain_add, removal}));
  } else {
    done = run_text(allow_batch(table_, rules, accepted));
  }
  return results_if(done, std::move(accepted));
}

bool nftables_backend::refresh_timeouts(const std::vector<rule>& rules) {
  std::vector<bool> accepted;
  const std::time_t now = wall_clock_();
  bool done = false;
  if (netlink_ && !has_prefix(rules)) {
    done = run_steps(
        steps_for(wanted_elements(rules, now, accepted), {plain_add, removal, timed_add}));
  } else {
    done = run_text(refresh_batch(table_, rules, now, accepted));
  }
  if (done) {
    note_timeouts(true);
  }
  return done;
}

void nftables_backend::reconcile(const std::vector<rule>& rules) {
  std::vector<bool> accepted;
  std::string error;
  const std::time_t now = wall_clock_();
  const std::string what = "cannot load the stored bans into nftables table inet " + table_;
  if (!netlink_ || has_prefix(rules)) {
    if (!runner_->run(reconcile_batch(table_, rules, now, accepted), error)) {
      fail_setup(what, error);
    }
    note_timeouts(true);
    return;
  }
  // No stored ban is a prefix: the interval sets are emptied with the setup.
  std::string setup = setup_batch(table_);
  for (const char* set : {ipv4_prefix_set_name, ipv6_prefix_set_name}) {
    setup.append("flush set inet ").append(table_).append(" ").append(set).append("\n");
  }
  if (!runner_->run(setup, error)) {
    fail_setup(what, error);
  }
  std::vector<kernel_element> present;
  if (!netlink_->list(present, error)) {
    fail_setup(what, error);
  }
  const auto in_ipv6 = static_cast<std::size_t>(std::count_if(
      present.begin(), present.end(), [](const kernel_element& element) { return element.ipv6; }));
  const std::size_t in_ipv4 = present.size() - in_ipv6;
  const std::vector<nft_netlink::step> steps =
      difference_steps(wanted_elements(rules, now, accepted), std::move(present));
  // A large change goes in parts, one transaction each, so that the sets'
  // hash tables grow between them (growth_parts: a million elements in one
  // transaction took four times as long). The removals come first, so a
  // part that fails leaves fewer of the bans in force than wanted, never an
  // element that none of them wants, and the registry does not start.
  std::size_t from = 0;
  for (const std::size_t end : growth_parts(steps, in_ipv4, in_ipv6)) {
    if (from > 0) {
      std::this_thread::yield();  // the kernel's growth worker runs here
    }
    if (!netlink_->apply(steps.data() + from, end - from, error)) {
      fail_setup(what, error);
    }
    from = end;
  }
  note_timeouts(true);
}

void nftables_backend::use_wall_clock(std::time_t (*clock)()) { wall_clock_ = clock; }

double nftables_backend::clock_offset() const {
  using seconds = std::chrono::duration<double>;
  return static_cast<double>(wall_clock_()) -
         seconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool nftables_backend::timeouts_behind() const {
  return given_at_offset_ - clock_offset() > static_cast<double>(timeout_grace_seconds) / 2;
}

void nftables_backend::note_timeouts(bool all) {
  const double now = clock_offset();
  given_at_offset_ = all ? now : std::max(given_at_offset_, now);
}

bool nftables_backend::run_text(const std::string& batch) {
  std::string error;
  if (batch.empty() || runner_->run(batch, error)) {
    return true;
  }
  std::string retry_error;
  if (runner_->run(setup_batch(table_) + batch, retry_error)) {
    return true;
  }
  detail::diagnostic_line(diagnostics())
      << "sentrel: nftables table inet " << table_ << ": " << retry_error;
  return false;
}

bool nftables_backend::run_steps(const std::vector<nft_netlink::step>& steps) {
  std::string error;
  if (steps.empty() || netlink_->apply(steps, error)) {
    return true;
  }
  std::string retry_error;
  if (runner_->run(setup_batch(table_), retry_error) && netlink_->apply(steps, retry_error)) {
    return true;
  }
  detail::diagnostic_line(diagnostics())
      << "sentrel: nftables table inet " << table_ << ": " << retry_error;
  return false;
}

void nftables_backend::fail_setup(const std::string& what, const std::string& error) const {
  throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                          "sentrel: " + what + " through " + (netlink_ ? "netlink and " : "") +
                              runner_->name() + ": " + error);
}

}  // namespace vekdor::firewall
