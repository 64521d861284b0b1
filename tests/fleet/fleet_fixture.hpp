// The fixture of the fleet tests: one nats-server on a loopback port and
// fleet host processes started against it, with the answers they give read
// into numbers.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fleet_processes.hpp"
#include "hosts_agree.hpp"
#include "machine_needs.hpp"
#include "temp_dir.hpp"

namespace vekdor::testing {

constexpr int ban_minutes = 60;

// The fields of an "ok ..." answer after "ok".
inline std::vector<long long> numbers(const std::string& answer) {
  std::istringstream in(answer);
  std::string ok;
  in >> ok;
  std::vector<long long> values;
  long long value = 0;
  while (in >> value) {
    values.push_back(value);
  }
  return values;
}

struct shown {
  long long records = 0, banned_at = 0, expires_at = 0, deny_rules = 0;
};

inline shown show(fleet_host& host, const std::string& address) {
  const auto v = numbers(host.command("show " + address));
  return v.size() == 4 ? shown{v[0], v[1], v[2], v[3]} : shown{-1, 0, 0, 0};
}

// The hosts of `owned`, for hosts_agree.
inline std::vector<fleet_host*> each_of(const std::vector<std::unique_ptr<fleet_host>>& owned) {
  std::vector<fleet_host*> hosts;
  hosts.reserve(owned.size());
  for (const auto& host : owned) {
    hosts.push_back(host.get());
  }
  return hosts;
}

// Readings for hosts_agree. Whether a host has synced with the bucket ("1").
inline std::string synced(fleet_host& host) {
  return std::to_string(numbers(host.command("state")).at(0));
}
// How often a host holds `address`, in its list and in its firewall
// (holding_text of the count when both agree).
inline std::string holding_text(long long records) {
  return "records " + std::to_string(records) + ", deny rules " + std::to_string(records);
}
inline auto holding(const std::string& address) {
  return [address](fleet_host& host) {
    const shown s = show(host, address);
    return "records " + std::to_string(s.records) + ", deny rules " + std::to_string(s.deny_rules);
  };
}
// What a host's audit of the numbered addresses 0 to `count` answers
// ("ok LISTED DENIED BANS").
inline auto audit(long long count) {
  return [count](fleet_host& host) { return host.command("audit 0 " + std::to_string(count)); };
}

// What audit(count) answers on a host that holds each of those addresses
// once, in its list and its firewall.
inline std::string audit_of_all(long long count) {
  const std::string all = std::to_string(count);
  return "ok " + all + " " + all + " " + all;
}

// Has every host ban a run of `each` numbered addresses of its own (host h
// from h * each on), all at once, each through a thread of its own, each
// command allowed `seconds`; runs `meanwhile` while they ban. Returns each
// host's answer ("ok EACH" when it banned them all).
inline std::vector<std::string> ban_runs_at_once(
    const std::vector<std::unique_ptr<fleet_host>>& hosts, int each, int seconds,
    const std::function<void()>& meanwhile = {}) {
  std::vector<std::string> answers(hosts.size());
  std::vector<std::thread> banning;
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    banning.emplace_back([&, h] {
      answers[h] = hosts[h]->command(
          "ban_seq " + std::to_string(h * each) + " " + std::to_string(each), seconds);
    });
  }
  if (meanwhile) {
    meanwhile();
  }
  for (std::thread& thread : banning) {
    thread.join();
  }
  return answers;
}

// Writes keys and values straight into a bucket, as a host that does not
// follow the rules would. Creates the bucket, without a limit on its values,
// when it does not exist yet. `user`, `password` and `ca_file` as the fleet
// takes them.
class bucket_writer {
 public:
  bucket_writer(const std::string& url, const std::string& bucket, const std::string& user = "",
                const std::string& password = "", const std::string& ca_file = "") {
    natsOptions_Create(&options_);
    natsOptions_SetURL(options_, url.c_str());
    if (!user.empty()) {
      natsOptions_SetUserInfo(options_, user.c_str(), password.c_str());
      natsOptions_SetCustomInboxPrefix(options_, ("_INBOX." + user).c_str());
    }
    if (!ca_file.empty()) {
      natsOptions_SetSecure(options_, true);
      natsOptions_LoadCATrustedCertificates(options_, ca_file.c_str());
    }
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = 1000;
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    if (natsConnection_Connect(&connection_, options_) != NATS_OK ||
        natsConnection_JetStream(&jetstream_, connection_, &js_options) != NATS_OK ||
        (js_KeyValue(&kv_, jetstream_, bucket.c_str()) != NATS_OK &&
         js_CreateKeyValue(&kv_, jetstream_, &config) != NATS_OK &&
         // a host under test may have made it in between, with its settings
         js_KeyValue(&kv_, jetstream_, bucket.c_str()) != NATS_OK)) {
      const std::string why = nats_GetLastError(nullptr);
      release();
      throw std::runtime_error("cannot open bucket " + bucket + " at " + url + ": " + why);
    }
  }
  ~bucket_writer() { release(); }
  bucket_writer(const bucket_writer&) = delete;
  bucket_writer& operator=(const bucket_writer&) = delete;

  natsStatus try_put(const std::string& key, const std::string& value) {
    return kvStore_Put(nullptr, kv_, key.c_str(), value.data(), static_cast<int>(value.size()));
  }
  void put(const std::string& key, const std::string& value) {
    ASSERT_EQ(try_put(key, value), NATS_OK) << key;
  }
  void remove(const std::string& key) {
    ASSERT_EQ(kvStore_Delete(kv_, key.c_str()), NATS_OK) << key;
  }

 private:
  void release() {
    kvStore_Destroy(kv_);
    jsCtx_Destroy(jetstream_);
    natsConnection_Destroy(connection_);
    natsOptions_Destroy(options_);
  }

  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  jsCtx* jetstream_ = nullptr;
  kvStore* kv_ = nullptr;
};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SENTREL_SKIP_WITHOUT_PROGRAMS("nats-server");
    server_ = std::make_unique<nats_server>(dir_.file("nats"), free_loopback_port());
  }

  // A sanitizer's report in a host's stderr fails the test that ran it.
  void TearDown() override {
    for (const std::string& name : started_) {
      const std::string errors = read_file(dir_.file("host-" + name + "/stderr"));
      for (const char* report : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(errors.find(report), std::string::npos) << "host " << name << ":\n" << errors;
      }
    }
  }

  // Starts host `name` (A, B, C...) against `urls` (default: the one server).
  std::unique_ptr<fleet_host> start(const std::string& name, std::vector<std::string> flags = {},
                                    std::vector<std::string> urls = {},
                                    const std::string& bucket = "bans") {
    if (urls.empty()) {
      urls.push_back(server_->url());
    }
    std::vector<std::string> all = {
        "--host", name, "--bucket", bucket, "--ban-minutes", std::to_string(ban_minutes)};
    for (const std::string& url : urls) {
      all.insert(all.end(), {"--url", url});
    }
    all.insert(all.end(), flags.begin(), flags.end());
    started_.insert(name);
    auto host = std::make_unique<fleet_host>(dir_.file("host-" + name), all);
    EXPECT_TRUE(hosts_agree(std::vector<fleet_host*>{host.get()}, synced, "1", 20))
        << "host " << name << " did not sync with the bucket within 20 s; stderr:\n"
        << host->errors() << (server_ ? "server log:\n" + server_->log_tail() : std::string());
    return host;
  }

  // Waits until `host` holds `address` exactly `records` times (0 or 1), in
  // its list and in its firewall.
  static ::testing::AssertionResult holds(fleet_host& host, const std::string& address,
                                          long long records, int seconds = 20) {
    return hosts_agree(std::vector<fleet_host*>{&host}, holding(address), holding_text(records),
                       seconds);
  }

  temp_dir dir_;
  std::unique_ptr<nats_server> server_;
  std::set<std::string> started_;
};

}  // namespace vekdor::testing
