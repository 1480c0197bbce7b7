/*
 * Starts wireguard-go in a namespace and holds the caller until its control socket exists or the
 * process ends.
 */
#include "host/testing/WireGuardGo.h"

#include <unistd.h>

#include "TovelCore/testing/TestWorld.h"

namespace engine::testing {

bool startWireGuardGo(NetworkNamespace& ns, const std::string& name, const std::string& logPath) {
  tovel::testsupport::claimWireGuardInterface(name);
  ChildProcess& process = ns.spawn(
      {"setpriv", "--pdeathsig", "KILL", "env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", name}, logPath);
  // For wg0 this is /var/run/wireguard/wg0.sock; only its existence is tested, without connecting.
  const std::string socket = "/var/run/wireguard/" + name + ".sock";
  return waitUntilReady(process, [&] { return ::access(socket.c_str(), F_OK) == 0; });
}

}  // namespace engine::testing
