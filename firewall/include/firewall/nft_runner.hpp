// Two ways of running one nft batch as one kernel transaction: in this
// process through libnftables (needs CAP_NET_ADMIN), or by starting
// `sudo -n nft -f -` with the batch on its standard input (no shell). Both
// take the same batch text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vekdor::firewall {

class nft_runner {
 public:
  virtual ~nft_runner() = default;

  // Runs `batch` as one transaction: all of it takes effect or none. Returns
  // true on success; otherwise false with nft's reason in `error`. Not
  // thread-safe: one call at a time per runner.
  virtual bool run(const std::string& batch, std::string& error) = 0;

  // What the runner is, for messages: "libnftables" or the command line.
  virtual std::string name() const = 0;
};

// Whether this process holds CAP_NET_ADMIN in its effective set.
bool holds_net_admin();

// An in-process runner, or null when the library was built without
// libnftables or its context cannot be made.
std::unique_ptr<nft_runner> make_library_runner();

// A runner that starts `argv` (for example {"sudo", "-n", "nft", "-f", "-"})
// with the batch on standard input, and counts it done when it exits with
// status 0 within `deadline`. Its standard error goes where this process's
// goes, so nft's reason appears there; `error` gets the exit status.
std::unique_ptr<nft_runner> make_command_runner(
    std::vector<std::string> argv, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The runner a registry uses: libnftables when this process holds
// CAP_NET_ADMIN and the library is built with it, otherwise
// `sudo -n nft -f -` within `deadline`.
std::unique_ptr<nft_runner> make_nft_runner(
    std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace vekdor::firewall
