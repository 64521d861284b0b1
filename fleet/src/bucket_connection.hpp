// The NATS side of the fleet: one connection and one key-value bucket.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vekdor/fleet.hpp"

namespace vekdor::fleet_detail {

// Owns the client's connection, JetStream context and bucket handle.
// The connection reconnects on its own, without end; open_bucket() is
// retried by the caller until it succeeds.
//
// Thread-safety: connect in the constructor; afterwards bucket() may be used
// from any thread (the client's handles are thread-safe) once open_bucket()
// has returned true, which the caller publishes with its own lock or atomic.
class bucket_connection {
 public:
  // Checks and applies the options and starts connecting (not waiting for
  // the server). Throws std::invalid_argument with the client's reason when
  // an option is refused.
  explicit bucket_connection(const fleet_options& settings);
  ~bucket_connection();
  bucket_connection(const bucket_connection&) = delete;
  bucket_connection& operator=(const bucket_connection&) = delete;

  // Looks the bucket up, creating it (keeping entries `max_age_seconds`,
  // one value a key) when it does not exist. Returns false with the reason
  // in `why` when the server cannot be reached or refuses, or when an
  // existing bucket keeps entries for less than `max_age_seconds`.
  bool open_bucket(std::int64_t max_age_seconds, std::string& why);

  kvStore* bucket() const { return kv_; }

 private:
  // The constructor's work; throws, leaving release() to the constructor.
  void connect();
  // Destroys whatever handles exist; safe on a half-made connection.
  void release();

  const fleet_options settings_;
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  jsCtx* jetstream_ = nullptr;
  kvStore* kv_ = nullptr;
};

// The client's last error text, or the status's own text.
std::string nats_error(natsStatus status);

}  // namespace vekdor::fleet_detail
