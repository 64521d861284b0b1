#include "firewall/nftables_backend.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <iterator>
#include <system_error>
#include <thread>

#include "common/durable_file.hpp"
#include "firewall/nft_batch.hpp"
#include "firewall/nft_parts.hpp"
#include "nft_difference.hpp"
#include "nft_set_record.hpp"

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

// Whether any of `rules` names a prefix (an element of an interval set).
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

// The elements of `elements` in the address sets (`interval` false) or in
// the interval sets.
std::vector<kernel_element> of_sets(const std::vector<kernel_element>& elements, bool interval) {
  std::vector<kernel_element> kept;
  std::copy_if(elements.begin(), elements.end(), std::back_inserter(kept),
               [&](const kernel_element& element) { return element.interval() == interval; });
  return kept;
}

std::string text_of(const kernel_element& prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(prefix.ipv6 ? AF_INET6 : AF_INET, prefix.key.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix.length);
}

}  // namespace

nftables_backend::nftables_backend(std::string table, std::unique_ptr<nft_runner> runner,
                                   table_claim claim, std::unique_ptr<nft_netlink> netlink,
                                   const std::string& record_path)
    : table_(std::move(table)),
      runner_(std::move(runner)),
      netlink_(std::move(netlink)),
      wall_clock_(system_time),
      given_at_offset_(clock_offset()),
      record_path_(durable_file::absolute_path(record_path)) {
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
  if (!record_path_.empty()) {
    // Taken before anything is run, so that no later crash finds it again.
    std::string problem;
    std::optional<set_record> found = take_record(record_path_, problem);
    if (found) {
      record_ = std::make_unique<set_record>(std::move(*found));
    } else if (!problem.empty()) {
      detail::diagnostic_line(diagnostics()) << "sentrel: nftables table inet " << table_
                                             << ": reading the sets back, since " << problem;
    }
  }
  std::string error;
  std::uint32_t before = 0;
  if (!run_counted(setup_batch(table_), error, before)) {
    fail_setup("cannot set up nftables table inet " + table_, error);
  }
  if (generation_ != 0) {
    started_at_ = before;
  }
}

nftables_backend::~nftables_backend() = default;

std::pair<std::vector<bool>, std::vector<bool>> nftables_backend::change(
    const std::vector<rule>& denied, const std::vector<rule>& allowed) {
  if (denied.empty() || allowed.empty()) {
    return backend::change(denied, allowed);
  }
  std::vector<bool> deny_accepted;
  std::vector<bool> allow_accepted;
  const std::time_t now = wall_clock_();
  bool done = false;
  if (netlink_) {
    done = run_plan({&allowed, &denied, false}, now, deny_accepted, allow_accepted);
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
  if (netlink_) {
    std::vector<bool> ignored;
    done = run_plan({nullptr, &rules, false}, now, accepted, ignored);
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
  if (netlink_) {
    std::vector<bool> ignored;
    done = run_plan({&rules, nullptr, false}, 0, ignored, accepted);
  } else {
    done = run_text(allow_batch(table_, rules, accepted));
  }
  return results_if(done, std::move(accepted));
}

bool nftables_backend::refresh_timeouts(const std::vector<rule>& rules) {
  std::vector<bool> accepted;
  const std::time_t now = wall_clock_();
  bool done = false;
  if (netlink_) {
    std::vector<bool> ignored;
    done = run_plan({nullptr, &rules, true}, now, accepted, ignored);
  } else {
    done = run_text(refresh_batch(table_, rules, now, accepted));
  }
  if (done) {
    note_timeouts(true);
  }
  return done;
}

void nftables_backend::reconcile(const std::vector<rule>& rules) {
  const std::unique_ptr<set_record> record = std::move(record_);
  if (record && netlink_) {
    const std::string mismatch = record_mismatch(*record, rules);
    if (mismatch.empty()) {
      // As the last run left them: generation_ stays that of this start's
      // setup, and the timeouts are as old as the record says. The interval
      // sets are read at the first change of a prefix.
      given_at_offset_ = static_cast<double>(record->clock_offset_ms) / 1000;
      intervals_.forget();
      last_reconcile_ = reconcile_path::record;
      return;
    }
    detail::diagnostic_line(diagnostics()) << "sentrel: nftables table inet " << table_
                                           << ": reading the sets back, since " << mismatch;
  }
  std::vector<bool> accepted;
  std::string error;
  const std::time_t now = wall_clock_();
  const std::string what = "cannot load the stored bans into nftables table inet " + table_;
  if (!netlink_) {
    std::uint32_t before = 0;
    if (!run_counted(reconcile_batch(table_, rules, now, accepted), error, before)) {
      fail_setup(what, error);
    }
    note_timeouts(true);
    last_reconcile_ = reconcile_path::text;
    return;
  }
  intervals_.forget();
  generation_ = 0;
  if (!runner_->run(setup_batch(table_), error)) {
    fail_setup(what, error);
  }
  // Every transaction from here on is checked against this generation: a
  // change by anyone else during the read-back leaves it unknown.
  const std::uint32_t listed_at = current_generation();
  std::vector<kernel_element> present;
  if (!netlink_->list(present, error)) {
    fail_setup(what, error);
  }
  std::size_t in_ipv4 = 0;
  std::size_t in_ipv6 = 0;
  for (const kernel_element& element : present) {
    if (!element.interval()) {
      ++(element.ipv6 ? in_ipv6 : in_ipv4);
    }
  }
  const std::vector<kernel_element> wanted = wanted_elements(rules, now, accepted);
  const std::vector<nft_netlink::step> steps = difference_steps(wanted, std::move(present));
  generation_ = listed_at;
  if (steps.empty() && listed_at != 0 && current_generation() != listed_at) {
    generation_ = 0;
  }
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
    if (!apply_tracked(steps.data() + from, end - from, error)) {
      fail_setup(what, error);
    }
    from = end;
  }
  intervals_.assign(wanted);
  note_timeouts(true);
  last_reconcile_ = reconcile_path::read_back;
}

std::string nftables_backend::record_mismatch(const set_record& record,
                                              const std::vector<rule>& rules) {
  if (record.boot.empty() || record.boot != boot_id()) {
    return "the host has started again since its record was written";
  }
  if (record.netns == 0 || record.netns != netlink_->namespace_cookie()) {
    return "its record was written in another network namespace";
  }
  if (record.table != table_) {
    return "its record names table inet " + record.table;
  }
  if (started_at_ == 0) {
    return "another nf_tables transaction ran beside this start's setup";
  }
  if (record.generation != started_at_) {
    return "the namespace's nf_tables rules have changed since its record was written "
           "(generation " +
           std::to_string(record.generation) + " then, " + std::to_string(started_at_) +
           " before this start)";
  }
  table_handles handles;
  std::string error;
  if (!netlink_->handles(handles, error) || !(handles == record.handles)) {
    return "the table or one of its sets has been made anew since its record was written";
  }
  const double back = static_cast<double>(record.clock_offset_ms) / 1000 - clock_offset();
  if (back > static_cast<double>(timeout_grace_seconds) / 2) {
    return "the wall clock has stepped back by " + std::to_string(std::lround(back)) +
           " s since the elements' timeouts were given";
  }
  const bans_digest now = digest_of(rules);
  if (!(now == record.bans)) {
    return "the store holds other bans than the sets were left with (" +
           std::to_string(record.bans.count) + " then, " + std::to_string(now.count) + " now)";
  }
  return {};
}

void nftables_backend::leave(const std::vector<rule>& rules) {
  if (!netlink_ || record_path_.empty() || last_reconcile_ == reconcile_path::none ||
      generation_ == 0 || current_generation() != generation_) {
    return;  // not known to hold `rules`, or changed since by another
  }
  set_record record;
  record.boot = boot_id();
  record.netns = netlink_->namespace_cookie();
  record.table = table_;
  record.generation = generation_;
  record.clock_offset_ms = std::llround(given_at_offset_ * 1000);
  record.bans = digest_of(rules);
  std::string error;
  if (record.boot.empty() || record.netns == 0 || !netlink_->handles(record.handles, error)) {
    return;  // nothing the next start could check it against
  }
  if (!write_record(record_path_, record)) {
    const int failure = errno;
    detail::diagnostic_line(diagnostics()) << "sentrel: cannot write " << record_path_ << " ("
                                           << std::generic_category().message(failure)
                                           << "): the next start reads the kernel sets back";
  }
}

void nftables_backend::use_wall_clock(std::time_t (*clock)()) { wall_clock_ = clock; }

double nftables_backend::clock_offset() const {
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return static_cast<double>(wall_clock_()) -
         (static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9);
}

bool nftables_backend::timeouts_behind() const {
  return given_at_offset_ - clock_offset() > static_cast<double>(timeout_grace_seconds) / 2;
}

void nftables_backend::note_timeouts(bool all) {
  const double now = clock_offset();
  given_at_offset_ = all ? now : std::max(given_at_offset_, now);
}

bool nftables_backend::run_text(const std::string& batch) {
  if (batch.empty()) {
    return true;
  }
  generation_ = 0;  // a text batch may change nothing: the generation cannot tell it was ours
  std::string error;
  if (runner_->run(batch, error)) {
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

nftables_backend::plan_result nftables_backend::plan(const request& asked, std::time_t now,
                                                     std::vector<bool>& deny_accepted,
                                                     std::vector<bool>& allow_accepted, bool fresh,
                                                     std::vector<nft_netlink::step>& steps,
                                                     std::string& conflict) {
  steps.clear();
  const auto append = [&](const std::vector<nft_netlink::step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
  };
  // A prefix goes by the record of what the interval sets hold: taken out
  // only when there, put in only when not (an add of one that is there would
  // fail the transaction).
  const auto take_out = [&](const std::vector<kernel_element>& prefixes) {
    for (const kernel_element& prefix : prefixes) {
      if (intervals_.holds(prefix)) {
        steps.push_back({nft_netlink::verb::remove, prefix});
        intervals_.note(prefix, false);
      }
    }
  };
  allow_accepted.clear();
  if (asked.lifted != nullptr) {
    const std::vector<kernel_element> lifted = wanted_elements(*asked.lifted, 0, allow_accepted);
    append(steps_for(of_sets(lifted, false), {plain_add, removal}));
    take_out(of_sets(lifted, true));
  }
  deny_accepted.clear();
  if (asked.banned == nullptr) {
    return plan_result::ready;
  }
  // A renewed ban's element may still be there with its old timeout, which
  // an add would keep: it is taken out first, as in deny_batch.
  std::vector<rule> renewed;
  std::copy_if(asked.banned->begin(), asked.banned->end(), std::back_inserter(renewed),
               [&](const rule& ban) { return asked.renew_all || ban.renews; });
  if (!renewed.empty()) {
    std::vector<bool> ignored;
    const std::vector<kernel_element> again = wanted_elements(renewed, now, ignored);
    append(steps_for(of_sets(again, false), {plain_add, removal}));
    take_out(of_sets(again, true));
  }
  const std::vector<kernel_element> banned = wanted_elements(*asked.banned, now, deny_accepted);
  append(steps_for(of_sets(banned, false), {timed_add}));
  for (const kernel_element& prefix : of_sets(banned, true)) {
    if (intervals_.holds(prefix)) {
      continue;  // in force already, its timeout as it was (as for an address)
    }
    element_key end{};
    const bool reaches_top = !interval_end(prefix, end);
    if (const kernel_element* other = intervals_.overlapping(prefix)) {
      conflict = text_of(prefix) + " overlaps " + text_of(*other) + " in the interval set";
      return plan_result::conflict;
    }
    if (reaches_top && !fresh) {
      // The kernel takes a start alone wherever it falls, over intervals
      // above it too: the record must be the kernel's own to check that.
      return plan_result::needs_reading;
    }
    steps.push_back({nft_netlink::verb::add, prefix});
    intervals_.note(prefix, true);
  }
  return plan_result::ready;
}

bool nftables_backend::read_intervals(std::string& error) {
  std::vector<kernel_element> prefixes;
  if (!netlink_->list(prefixes, error, nft_netlink::sets::prefixes)) {
    intervals_.forget();
    return false;
  }
  intervals_.assign(prefixes);
  return true;
}

bool nftables_backend::run_plan(const request& asked, std::time_t now,
                                std::vector<bool>& deny_accepted,
                                std::vector<bool>& allow_accepted) {
  const bool prefixes = (asked.lifted != nullptr && has_prefix(*asked.lifted)) ||
                        (asked.banned != nullptr && has_prefix(*asked.banned));
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !runner_->run(setup_batch(table_), error)) {
      break;
    }
    // Read the interval sets where the record is missing or, on the second
    // try, where it may be what made the first fail.
    bool fresh = false;
    if (prefixes && (attempt > 0 || !intervals_.known())) {
      if (!read_intervals(error)) {
        continue;
      }
      fresh = true;
    }
    std::vector<nft_netlink::step> steps;
    std::string conflict;
    plan_result planned = plan(asked, now, deny_accepted, allow_accepted, fresh, steps, conflict);
    if (planned != plan_result::ready && !fresh) {
      intervals_.undo();
      if (!read_intervals(error)) {
        continue;
      }
      fresh = true;
      planned = plan(asked, now, deny_accepted, allow_accepted, fresh, steps, conflict);
    }
    if (planned == plan_result::conflict) {
      intervals_.undo();
      detail::diagnostic_line(diagnostics())
          << "sentrel: nftables table inet " << table_ << ": " << conflict
          << ": nothing was changed (lift the other ban, or delete the interval with nft "
             "if it was added by hand)";
      return false;
    }
    if (steps.empty() || apply_tracked(steps.data(), steps.size(), error)) {
      intervals_.settle();
      return true;
    }
    intervals_.undo();
  }
  intervals_.forget();
  detail::diagnostic_line(diagnostics())
      << "sentrel: nftables table inet " << table_ << ": " << error;
  return false;
}

bool nftables_backend::apply_tracked(const nft_netlink::step* steps, std::size_t count,
                                     std::string& error) {
  const std::uint32_t expected = std::exchange(generation_, 0);
  if (expected != 0 && netlink_->apply(steps, count, error, expected)) {
    // Nobody's transaction came before this one: unless one came right
    // after, the generation is this one's (or unchanged, if it changed
    // nothing).
    const std::uint32_t now = current_generation();
    if (now == expected || now == next_generation(expected)) {
      generation_ = now;
    }
    return true;
  }
  // Not known, or another transaction came in between: the kernel ran
  // nothing then, and the steps go again without the check.
  return netlink_->apply(steps, count, error, 0);
}

bool nftables_backend::run_counted(const std::string& batch, std::string& error,
                                   std::uint32_t& before) {
  generation_ = 0;
  before = current_generation();
  if (!runner_->run(batch, error)) {
    return false;
  }
  if (before != 0 && current_generation() == next_generation(before)) {
    generation_ = next_generation(before);
  }
  return true;
}

std::uint32_t nftables_backend::current_generation() {
  std::uint32_t generation = 0;
  std::string error;
  return netlink_ && netlink_->generation(generation, error) ? generation : 0;
}

void nftables_backend::fail_setup(const std::string& what, const std::string& error) const {
  throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                          "sentrel: " + what + " through " + (netlink_ ? "netlink and " : "") +
                              runner_->name() + ": " + error);
}

}  // namespace vekdor::firewall
