#pragma once

#include <string>

#include "host/testing/Netns.h"

namespace engine::testing {

// wireguard-go in the foreground inside `ns`, making the interface `name`; it dies with
// this test process should that die without its destructors. True once its
// configuration socket is there (wg can set it up), false when it ended before.
bool startWireGuardGo(NetworkNamespace& ns, const std::string& name, const std::string& logPath = {});

}  // namespace engine::testing
