#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "host/internal/common/Error.h"
#include "host/internal/traversal/IceSettings.h"
#include "host/testing/Netns.h"

namespace engine::traversal::testing {

// inner (10.77.0.2) -> nat (10.77.0.1 | 11.0.0.1, masquerading) -> outer (11.0.0.2,
// 11.0.0.3). The 11.0.0.0/24 addresses look public and exist only in these namespaces,
// none of which has a route to anywhere else. STUN runs on 11.0.0.2:3478 and :3479 once
// started; `settings` names them.
class NatNetwork {
 public:
  NatNetwork();
  ~NatNetwork();
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  // A STUN-only coturn; waits until it answers from the namespace that will use it.
  // False, with a test failure recorded, when it does not.
  bool startStun(engine::testing::NetworkNamespace& where, const std::string& address, int port,
                 const engine::testing::NetworkNamespace& askFrom);
  bool startBothStunServers(const engine::testing::NetworkNamespace& askFrom);

  // Runs the work inside the namespace on a thread of its own.
  template <typename F>
  static auto inside(const engine::testing::NetworkNamespace& ns, F work) {
    return std::async(std::launch::async, [&ns, work]() mutable {
      using R = decltype(work());
      std::optional<R> result;
      ns.inside([&] {
        result.emplace(work());
        return 0;
      });
      return result ? std::move(*result) : R(common::Error("cannot enter the namespace"));
    });
  }

  std::unique_ptr<engine::testing::NetworkNamespace> inner, nat, outer;
  std::string innerLink, natOuter;
  std::filesystem::path workdir;
  IceSettings settings;
};

}  // namespace engine::traversal::testing
