#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/internal/traversal/testing/ShopWorld.h"
#include "host/testing/ScopedEnv.h"

namespace engine::traversal::testing {

// One shop world for a whole suite (it takes seconds to build), reset between tests: no
// faults at the shop, the direct path open, the test CA as the system roots, no proxies.
class ShopWorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (engine::testing::netnsUnavailableReason()) return;
    world_ = new ShopWorld;
    if (!world_->start()) {
      delete world_;
      world_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    if (const auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(world_) << "the shop's world did not start";
    world_->shop->setFaults(nlohmann::json::object());
    world_->unblockDirectPath();
  }
  ShopWorld& world() { return *world_; }

  static inline ShopWorld* world_ = nullptr;
  engine::testing::ScopedEnv caFile_{"SSL_CERT_FILE", world_ ? world_->pki.caPem().c_str() : nullptr};
  engine::testing::WithoutProxies withoutProxies_;
};

}  // namespace engine::traversal::testing
