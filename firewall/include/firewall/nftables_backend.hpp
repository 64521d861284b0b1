// Bans as elements of two kernel sets (IPv4, IPv6) in an nftables table of
// the backend's own, whose input chain drops their sources ahead of the
// host's filter chains. Every call is one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "firewall/backend.hpp"
#include "firewall/nft_intervals.hpp"
#include "firewall/nft_netlink.hpp"
#include "firewall/nft_runner.hpp"
#include "firewall/table_owner.hpp"

namespace vekdor::firewall {

struct set_record;

// Whether a backend claims its table (table_owner) for its lifetime.
enum class table_claim {
  exclusive,  // a registry's backend: a second one on the table refuses to start
  none,       // tests that drive the batches alone, over a scripted runner
};

// The elements go through `netlink` where there is one (binary elements,
// one netlink batch per call, no parser; prefixes as intervals of start and
// end elements), and otherwise as nft batch text through `runner`, which
// also sets up the table either way. Over netlink the backend keeps a record
// of the prefixes its interval sets hold (interval_index), read from the
// kernel where it has none and again whenever a transaction fails: the
// kernel's own check takes no prefix over another (NLM_F_EXCL), and the
// record says which prefixes to take out, and which are there already.
class nftables_backend final : public backend {
 public:
  // Claims the table (unless `claim` is none), then creates the table
  // `table` (family inet), its sets and chain where they are missing; a
  // complete table is left as it was. Destruction leaves the table and its
  // elements in place and frees the claim. Throws std::system_error:
  // invalid_argument when `table` is not a safe table name
  // (is_safe_table_name) or `runner` is null (make_library_runner's answer
  // in a build without libnftables), address_in_use naming the table when another
  // backend in this network namespace holds it (nothing is run then), and
  // operation_not_permitted with nft's reason when the table cannot be set up.
  //
  // `record_path` (none when empty) is where leave writes the record of the
  // sets for the next start. A record found there is read and deleted
  // before the setup, whatever is made of it; reconcile trusts it only over
  // netlink (docs/store-format.md, "The kernel set's record").
  nftables_backend(std::string table, std::unique_ptr<nft_runner> runner,
                   table_claim claim = table_claim::exclusive,
                   std::unique_ptr<nft_netlink> netlink = nullptr,
                   const std::string& record_path = {});
  ~nftables_backend() override;
  nftables_backend(const nftables_backend&) = delete;
  nftables_backend& operator=(const nftables_backend&) = delete;
  nftables_backend(nftables_backend&&) = delete;
  nftables_backend& operator=(nftables_backend&&) = delete;

  // Adds each rule's address to its set (an IPv4-mapped address to the IPv4
  // set, a prefix to its family's interval set) in one transaction, with a
  // kernel timeout never shorter than the ban's remaining time. When the
  // transaction fails (the table was removed meanwhile, say) it is tried
  // once more behind the table's setup (and over netlink a fresh reading of
  // the interval sets). All results are false when it still fails, or when
  // a prefix overlaps one the interval set holds (nothing is sent then, and
  // the reason goes to standard error), and false for an invalid address.
  std::vector<bool> deny(const std::vector<rule>& rules) override;

  // deny and allow in one transaction: the removals first, then the
  // additions (a prefix may replace a narrower one it holds), tried once
  // more behind the setup as they are. Either empty: that call alone.
  std::pair<std::vector<bool>, std::vector<bool>> change(const std::vector<rule>& denied,
                                                         const std::vector<rule>& allowed) override;

  // Removes each rule's address from its set in one transaction; an address
  // that is not there counts as removed.
  std::vector<bool> allow(const std::vector<rule>& rules) override;

  // The table's setup, then the change that leaves the sets holding exactly
  // the elements of `rules`. Over netlink, when the record taken at
  // construction shows that the sets are as this backend's last run left
  // them, holding `rules`, with no nf_tables transaction in the namespace
  // since but this start's setup (the full list of checks:
  // docs/store-format.md), nothing is read or changed; a record that fails a
  // check is said on standard error and the reconcile runs in full.
  // Otherwise through netlink (where a prefix inside another
  // of `rules` is in force through the wider one) it reads the four sets
  // back (the intervals paired into prefixes) and changes only the
  // difference: it adds the missing, deletes the rest (a prefix with another
  // end, a range that is no prefix) and gives a fresh timeout to an element
  // whose kernel timeout would end before its ban (or that has one and its
  // ban needs none), so a process restart over a full set changes nothing; a
  // difference large enough to outgrow a set's hash table goes as several
  // transactions, removals first (growth_parts). Through nft text the four
  // sets are emptied and filled anew in one transaction. Throws as the
  // constructor does when it fails, since the kernel then holds no known
  // state of the bans.
  void reconcile(const std::vector<rule>& rules) override;

  // True once the wall clock has stepped back by more than half of
  // timeout_grace_seconds against the boot-time clock since the newest timeout
  // given: an element could then end before its ban.
  bool timeouts_behind() const override;

  // Adds, deletes and adds again each rule's element with a fresh timeout,
  // in one transaction (behind the setup once when it fails).
  bool refresh_timeouts(const std::vector<rule>& rules) override;

  // Writes the record of the sets (holding `rules`) to the record path, when
  // every nf_tables transaction in the namespace since the sets were last
  // made to match the stored bans (by reconcile) was this backend's own, each done in full
  // (the kernel's generation shows it), and the namespace has seen none
  // since. Otherwise, or without netlink or a record path, writes nothing.
  void leave(const std::vector<rule>& rules) override;

  // What the last reconcile did: nothing yet, the sets emptied and filled
  // anew through nft text, read back over netlink and the difference
  // changed, or nothing at all on the strength of the record.
  enum class reconcile_path { none, text, read_back, record };
  reconcile_path last_reconcile() const { return last_reconcile_; }

  // Reads the wall clock through `clock` from now on (std::time at first),
  // so that a test can step it: a clock behind std::time is a step back.
  void use_wall_clock(std::time_t (*clock)());

 private:
  // Runs `batch` (nothing when empty); when it fails, runs the setup and
  // `batch` together once. Says why (diagnostics()) when it still fails.
  bool run_text(const std::string& batch);
  // What one call asks of the sets over netlink: `lifted` taken out, then
  // `banned` put in (every one of them given its element anew when
  // `renew_all`, as a renewing rule is); either may be null.
  struct request {
    const std::vector<rule>* lifted;
    const std::vector<rule>* banned;
    bool renew_all;
  };
  enum class plan_result {
    ready,          // `steps` make the change
    needs_reading,  // a prefix reaching the top is to be added: read the sets first
    conflict,       // a prefix of `banned` overlaps one the sets hold: `conflict` says which
  };
  // The netlink steps of `asked` at `now` against the record of the
  // interval sets, each prefix's change noted in it (for undo). `fresh`:
  // the record was read from the kernel for this call.
  plan_result plan(const request& asked, std::time_t now, std::vector<bool>& deny_accepted,
                   std::vector<bool>& allow_accepted, bool fresh,
                   std::vector<nft_netlink::step>& steps, std::string& conflict);
  // Runs `asked` over netlink as one transaction; when it fails, runs the
  // setup through the runner, reads the interval sets and tries once more.
  // Says why on standard error when it still fails, or at once for a
  // conflict.
  bool run_plan(const request& asked, std::time_t now, std::vector<bool>& deny_accepted,
                std::vector<bool>& allow_accepted);
  // Fills the record of the interval sets from the kernel.
  bool read_intervals(std::string& error);
  // One transaction of the `count` steps from `steps`, sent only at
  // generation_ while that is known (and sent again without it when the
  // kernel refused); keeps generation_ known when this was the only
  // transaction since.
  bool apply_tracked(const nft_netlink::step* steps, std::size_t count, std::string& error);
  // Runs `batch`, which holds the setup (so it always changes the table),
  // through the runner; generation_ becomes the generation after it when it
  // was the one transaction between the readings before and after (it is
  // unknown otherwise), and `before` the one before, or 0.
  bool run_counted(const std::string& batch, std::string& error, std::uint32_t& before);
  // The namespace's nf_tables generation now, or 0 when it cannot be read.
  std::uint32_t current_generation();
  // Why the record taken at construction does not vouch for `rules` in the
  // sets now, or "" when it does.
  std::string record_mismatch(const set_record& record, const std::vector<rule>& rules);
  [[noreturn]] void fail_setup(const std::string& what, const std::string& error) const;
  // The wall clock less CLOCK_BOOTTIME, in seconds: it falls when the wall
  // clock steps back. The kernel's element timeouts run on a clock that
  // does not step (nor count a suspend), and the boot-time clock does not
  // step either; one boot's offsets compare across processes.
  double clock_offset() const;
  // Notes that timeouts were given now (`all`: to every element).
  void note_timeouts(bool all);

  std::string table_;
  table_owner owner_;
  std::unique_ptr<nft_runner> runner_;
  std::unique_ptr<nft_netlink> netlink_;
  interval_index intervals_;  // over netlink: the prefixes the interval sets hold
  std::time_t (*wall_clock_)();
  // The largest wall-minus-boot-time clock offset (seconds) at which a
  // timeout was given since every element last got one.
  double given_at_offset_;
  std::string record_path_;
  // The record taken at construction, until reconcile has judged it.
  std::unique_ptr<set_record> record_;
  // The namespace's nf_tables generation while every transaction in it
  // since the sets last matched the bans given (or since this start's
  // setup, before the reconcile) was this backend's own and done in full;
  // 0 when that is not known. Generations are never 0.
  std::uint32_t generation_ = 0;
  // The generation just before this start's setup, when the setup was the
  // one transaction after it (0 otherwise): the one a record must name.
  std::uint32_t started_at_ = 0;
  reconcile_path last_reconcile_ = reconcile_path::none;
};

}  // namespace vekdor::firewall
