#pragma once

#include "host/internal/traversal/testing/ShopWorld.h"
#include "host/testing/SharedWorldTest.h"

namespace engine::traversal::testing {

// No faults at the shop and the direct path open before every test.
using ShopWorldTest = engine::testing::SharedWorldTest<ShopWorld>;

}  // namespace engine::traversal::testing
