// nft batches through a command started without a shell, and the choice of
// runner.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec/runner.hpp"
#include "firewall/nft_runner.hpp"

namespace vekdor::firewall {

namespace {

class command_runner final : public nft_runner {
 public:
  command_runner(std::vector<std::string> argv, std::chrono::milliseconds deadline)
      : argv_(std::move(argv)), deadline_(deadline) {}

  bool run(const std::string& batch, std::string& error) override {
    const detail::run_result run =
        detail::run_program(argv_, batch, standard_error::inherited, deadline_);
    // Tested first, so that a command stopped at its deadline is reported as such and not by the
    // runner's reason.
    if (run.command.timed_out) {
      error = name() + " was stopped at its deadline";
      return false;
    }
    if (!run.ok) {
      error = run.reason;
      return false;
    }
    if (run.command.exit_status != 0) {
      error = name() + " exited with status " + std::to_string(run.command.exit_status) +
              " (its reason is on standard error)";
      return false;
    }
    return true;
  }

  // Joins the arguments with single spaces for messages, without quoting, as in "sudo -n nft -f
  // -".
  std::string name() const override {
    std::string line;
    for (const std::string& argument : argv_) {
      line.append(line.empty() ? "" : " ").append(argument);
    }
    return line;
  }

 private:
  std::vector<std::string> argv_;
  std::chrono::milliseconds deadline_;
};

}  // namespace

// Reads the calling thread's effective capabilities (pid 0 in the header). A failed call counts as
// not holding it, which leads to the sudo command.
bool holds_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  constexpr unsigned bit = CAP_NET_ADMIN;
  // The set is spread over 32-bit words: CAP_NET_ADMIN is 12, so this tests bit 12 of word 0.
  return (data[bit / 32].effective & (1U << (bit % 32))) != 0;
}

std::unique_ptr<nft_runner> make_command_runner(std::vector<std::string> argv,
                                                std::chrono::milliseconds deadline) {
  return std::make_unique<command_runner>(std::move(argv), deadline);
}

std::unique_ptr<nft_runner> make_nft_runner(std::chrono::milliseconds deadline) {
  if (holds_net_admin()) {
    // A null library runner is no error; control falls through to the command.
    if (std::unique_ptr<nft_runner> library = make_library_runner()) {
      return library;
    }
  }
  // With -n sudo fails instead of asking for a password, and "-f -" makes nft read the batch from
  // standard input.
  return make_command_runner({"sudo", "-n", "nft", "-f", "-"}, deadline);
}

}  // namespace vekdor::firewall
