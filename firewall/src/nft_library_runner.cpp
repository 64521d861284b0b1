// nft batches in this process through libnftables.
#include <nftables/libnftables.h>

#include <mutex>

#include "firewall/nft_runner.hpp"

namespace vekdor::firewall {

namespace {

struct context_free {
  void operator()(nft_ctx* context) const { nft_ctx_free(context); }
};

class library_runner final : public nft_runner {
 public:
  explicit library_runner(nft_ctx* context) : context_(context) {}

  bool run(const std::string& batch, std::string& error) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool done = nft_run_cmd_from_buffer(context_.get(), batch.c_str()) == 0;
    // Reading a buffer empties it, so nothing piles up over many batches.
    nft_ctx_get_output_buffer(context_.get());
    const std::string reason = nft_ctx_get_error_buffer(context_.get());
    if (done) {
      return true;
    }
    error = reason.empty() ? "libnftables refused the batch" : reason;
    while (!error.empty() && error.back() == '\n') {
      error.pop_back();
    }
    return false;
  }

  std::string name() const override { return "libnftables"; }

 private:
  std::mutex mutex_;  // guards the context, which is not thread-safe
  std::unique_ptr<nft_ctx, context_free> context_;
};

}  // namespace

std::unique_ptr<nft_runner> make_library_runner() {
  std::unique_ptr<nft_ctx, context_free> context(nft_ctx_new(NFT_CTX_DEFAULT));
  if (context == nullptr || nft_ctx_buffer_output(context.get()) != 0 ||
      nft_ctx_buffer_error(context.get()) != 0) {
    return nullptr;
  }
  return std::make_unique<library_runner>(context.release());
}

}  // namespace vekdor::firewall
