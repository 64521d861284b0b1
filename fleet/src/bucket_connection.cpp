/*
 * Turns the fleet's options into a NATS connection with a JetStream context, then opens the shared
 * key-value bucket on it. The constructor does the first part and throws when the client refuses
 * an option; it does not need a server that answers. open_bucket() needs the context made there
 * and reports failure by its return value, so that a caller can try again. The bucket handle is
 * stored only after the bucket's retention has been checked.
 */
#include "bucket_connection.hpp"

#include <stdexcept>
#include <vector>

#include "fleet_entry.hpp"

namespace vekdor::fleet_detail {
namespace {

constexpr std::int64_t nanoseconds_per_second = std::int64_t{1000} * 1000 * 1000;

void check(natsStatus status, const std::string& what) {
  if (status != NATS_OK) {
    throw std::invalid_argument("fleet: " + what + ": " + nats_error(status));
  }
}

// Given to the client so that a first connection that fails goes on in the
// background: without a callback the client's connect blocks until a server
// answers, and a host would not start while the fleet's server is down.
// The fleet's threads find the connection when they next try the bucket.
void connected_later(natsConnection* /*connection*/, void* /*closure*/) {}

}  // namespace

// The client keeps its last error per thread, so call this on the thread whose call failed, before
// it makes another client call.
std::string nats_error(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0') {
    return last;
  }
  return natsStatus_GetText(status);
}

bucket_connection::bucket_connection(const fleet_options& settings) : settings_(settings) {
  try {
    connect();
  } catch (...) {
    // A constructor that throws runs no destructor, so the handles made so far must be released
    // here.
    release();
    throw;
  }
}

void bucket_connection::connect() {
  check(natsOptions_Create(&options_), "cannot create client options");
  std::vector<const char*> urls;
  for (const std::string& url : settings_.servers) {
    urls.push_back(url.c_str());
  }
  check(natsOptions_SetServers(options_, urls.data(), static_cast<int>(urls.size())),
        "server URLs refused");
  check(natsOptions_SetName(options_, ("sentrel " + settings_.host_name).c_str()),
        "client name refused");
  // Replies come to this host's own inbox subjects, which the server's
  // permissions can keep other hosts from reading.
  check(natsOptions_SetCustomInboxPrefix(options_, ("_INBOX." + settings_.host_name).c_str()),
        "inbox prefix refused");
  // Here -1 lifts the client's limit on attempts; with a limit, a long outage would close the
  // connection for good and leave the bucket handle useless.
  check(natsOptions_SetMaxReconnect(options_, -1), "reconnect setting refused");
  // This and the next two settings are in milliseconds: a quarter of a second between attempts,
  // two seconds to connect, a ping every five seconds.
  check(natsOptions_SetReconnectWait(options_, 250), "reconnect setting refused");
  check(natsOptions_SetTimeout(options_, 2000), "timeout refused");
  check(natsOptions_SetPingInterval(options_, 5000), "ping interval refused");
  check(natsOptions_SetRetryOnFailedConnect(options_, true, connected_later, nullptr),
        "retry setting refused");
  if (!settings_.creds_file.empty()) {
    check(natsOptions_SetUserCredentialsFromFiles(options_, settings_.creds_file.c_str(), nullptr),
          "credentials file " + settings_.creds_file + " refused");
  }
  if (!settings_.user.empty()) {
    check(natsOptions_SetUserInfo(options_, settings_.user.c_str(), settings_.password.c_str()),
          "user refused");
  }
  if (!settings_.token.empty()) {
    check(natsOptions_SetToken(options_, settings_.token.c_str()), "token refused");
  }
  if (settings_.tls) {
    check(natsOptions_SetSecure(options_, true), "TLS refused");
  }
  if (!settings_.ca_file.empty()) {
    check(natsOptions_LoadCATrustedCertificates(options_, settings_.ca_file.c_str()),
          "CA file " + settings_.ca_file + " refused");
  }
  // Either name is enough to enter, so a certificate set without its key reaches the client
  // instead of being silently ignored.
  if (!settings_.cert_file.empty() || !settings_.key_file.empty()) {
    check(natsOptions_LoadCertificatesChain(options_, settings_.cert_file.c_str(),
                                            settings_.key_file.c_str()),
          "client certificate " + settings_.cert_file + " refused");
  }
  if (!settings_.tls_host_name.empty()) {
    check(natsOptions_SetExpectedHostname(options_, settings_.tls_host_name.c_str()),
          "TLS host name refused");
  }
  const natsStatus connected = natsConnection_Connect(&connection_, options_);
  // With the retry callback set, a server that is down gives NATS_NOT_YET_CONNECTED: the
  // connection handle exists and the client goes on trying, so setup continues.
  if (connected != NATS_OK && connected != NATS_NOT_YET_CONNECTED) {
    throw std::invalid_argument("fleet: cannot connect: " + nats_error(connected));
  }
  jsOptions js_settings;
  jsOptions_Init(&js_settings);
  js_settings.Wait = 2000;
  const natsStatus js = natsConnection_JetStream(&jetstream_, connection_, &js_settings);
  if (js != NATS_OK) {
    throw std::invalid_argument("fleet: no JetStream context: " + nats_error(js));
  }
}

bucket_connection::~bucket_connection() { release(); }

// Dependents go first: the bucket handle uses the context, and the context uses the connection.
// The client's destroy functions accept null, and clearing the pointers makes a second call
// harmless.
void bucket_connection::release() {
  kvStore_Destroy(kv_);
  jsCtx_Destroy(jetstream_);
  natsConnection_Destroy(connection_);
  natsOptions_Destroy(options_);
  kv_ = nullptr;
  jetstream_ = nullptr;
  connection_ = nullptr;
  options_ = nullptr;
}

bool bucket_connection::open_bucket(std::int64_t max_age_seconds, std::string& why) {
  // The client takes ages in nanoseconds: a longest ban of 60 minutes arrives as 3600 s and
  // becomes 3,600,000,000,000.
  const std::int64_t max_age = max_age_seconds * nanoseconds_per_second;
  kvStore* kv = nullptr;
  natsStatus status = js_KeyValue(&kv, jetstream_, settings_.bucket.c_str());
  // Only a definite "not found" leads to creation; other failures, such as a timeout, go straight
  // to the error return below.
  if (status == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = settings_.bucket.c_str();
    config.History = 1;
    config.TTL = max_age;
    config.MaxValueSize = static_cast<std::int32_t>(longest_value);
    config.Replicas = settings_.replicas;
    status = js_CreateKeyValue(&kv, jetstream_, &config);
    if (status != NATS_OK) {
      // Another host (or an administrator) may have made it in between,
      // with settings of its own: then it is there to open.
      status = js_KeyValue(&kv, jetstream_, settings_.bucket.c_str());
    }
  }
  if (status != NATS_OK) {
    why = "cannot open bucket " + settings_.bucket + ": " + nats_error(status);
    return false;
  }
  kvStatus* info = nullptr;
  status = kvStore_Status(&info, kv);
  if (status != NATS_OK) {
    why = "cannot read bucket " + settings_.bucket + ": " + nats_error(status);
    kvStore_Destroy(kv);
    return false;
  }
  const std::int64_t kept = kvStatus_TTL(info);
  kvStatus_Destroy(info);
  // A TTL of 0 means entries do not age out, so it passes. With a longest ban of 3600 s, a bucket
  // keeping 7200 s passes and one keeping 1800 s is refused: its entries would vanish while their
  // bans still run, and a reconcile would take those bans for lifted.
  if (kept != 0 && kept < max_age) {
    why = "bucket " + settings_.bucket + " keeps entries " +
          std::to_string(kept / nanoseconds_per_second) + " s, less than the longest ban (" +
          std::to_string(max_age_seconds) + " s)";
    kvStore_Destroy(kv);
    return false;
  }
  // From here release() owns the handle; the failing paths above destroy it themselves.
  kv_ = kv;
  return true;
}

}  // namespace vekdor::fleet_detail
