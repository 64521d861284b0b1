#include "nftables_backend.hpp"

#include <ctime>
#include <iostream>
#include <system_error>

#include "nft_batch.hpp"

namespace vekdor::firewall {

namespace {

std::vector<bool> results_if(bool done, std::vector<bool> accepted) {
  if (!done) {
    accepted.assign(accepted.size(), false);
  }
  return accepted;
}

}  // namespace

nftables_backend::nftables_backend(std::string table, std::unique_ptr<nft_runner> runner,
                                   table_claim claim)
    : table_(std::move(table)), runner_(std::move(runner)) {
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

std::vector<bool> nftables_backend::deny(const std::vector<rule>& rules) {
  std::vector<bool> accepted;
  const std::string batch = deny_batch(table_, rules, std::time(nullptr), accepted);
  return results_if(batch.empty() || run_with_setup_retry(batch), std::move(accepted));
}

std::vector<bool> nftables_backend::allow(const std::vector<rule>& rules) {
  std::vector<bool> accepted;
  const std::string batch = allow_batch(table_, rules, accepted);
  return results_if(batch.empty() || run_with_setup_retry(batch), std::move(accepted));
}

void nftables_backend::reconcile(const std::vector<rule>& rules) {
  std::vector<bool> accepted;
  std::string error;
  if (!runner_->run(reconcile_batch(table_, rules, std::time(nullptr), accepted), error)) {
    fail_setup("cannot load the stored bans into nftables table inet " + table_, error);
  }
}

bool nftables_backend::run_with_setup_retry(const std::string& batch) {
  std::string error;
  if (runner_->run(batch, error)) {
    return true;
  }
  std::string retry_error;
  if (runner_->run(setup_batch(table_) + batch, retry_error)) {
    return true;
  }
  std::cerr << "sentrel: nftables table inet " << table_ << ": " << retry_error << std::endl;
  return false;
}

void nftables_backend::fail_setup(const std::string& what, const std::string& error) const {
  throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                          "sentrel: " + what + " through " + runner_->name() + ": " + error);
}

}  // namespace vekdor::firewall
