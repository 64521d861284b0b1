// What registry tests start from: a temporary directory, a store path in it
// and registries over that store (store_fixture), and, for most of them, the
// stand-in firewall on PATH as well (registry_fixture).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_firewall.hpp"
#include "temp_dir.hpp"
#include "vekdor/sentrel.hpp"

namespace vekdor::testing {

class store_fixture : public ::testing::Test {
 protected:
  // A registry over `store` with the demo's settings unless told otherwise.
  std::unique_ptr<sentrel> make_registry(std::uint32_t ban_minutes = 1,
                                         std::uint32_t fail_minutes = 30,
                                         std::uint32_t fail_limit = 3) {
    return std::make_unique<sentrel>(ban_minutes, fail_minutes, fail_limit, store);
  }

  temp_dir dir;
  const std::string store = dir.file("sentrel.db");
};

class registry_fixture : public store_fixture {
 protected:
  fake_firewall firewall;
};

}  // namespace vekdor::testing
