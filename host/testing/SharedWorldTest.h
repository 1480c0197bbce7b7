#pragma once

#include <gtest/gtest.h>

#include "host/testing/Netns.h"
#include "host/testing/ScopedEnv.h"

namespace engine::testing {

// One world of namespaces and peers for a whole suite (it takes seconds to build), put
// back into its first state before every test (World::reset), with the world's test CA
// as the system roots and no proxies.
template <typename World>
class SharedWorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (netnsUnavailableReason()) return;
    world_ = new World;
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
    if (const auto reason = netnsUnavailableReason()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(world_) << "the world did not start";
    world_->reset();
  }
  World& world() { return *world_; }

  static inline World* world_ = nullptr;
  ScopedEnv caFile_{"SSL_CERT_FILE", world_ ? world_->pki.caPem().c_str() : nullptr};
  WithoutProxies withoutProxies_;
};

}  // namespace engine::testing
