#pragma once

#include <functional>

#include "TovelApp/ShopView/ModelTunnel.h"
#include "TovelMac/Runtime/Task.h"

namespace tovel {

// How the model prepares the VPN component: whether this build may use it at all, and
// the preparation itself, reporting each stage.
struct VPNSetup {
  bool available = false;
  std::function<co::Task<void>(ModelTunnel::Progress)> prepare;
};

}  // namespace tovel
