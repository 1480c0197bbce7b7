/*
 * Fills the function table with the linked engine's entry points once, on first use, and returns
 * that same table on later calls.
 */
#include "TovelMac/RemoteEnrollmentSession/BootstrapEngine.h"

#include <cstdlib>

#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"

namespace tovel {

const BootstrapEngine& BootstrapEngine::linked() {
  static const BootstrapEngine engine{zqBootstrapStart, zqBootstrapStop, zqBootstrapRequest, zqBootstrapStats,
                                      std::free};
  return engine;
}

}  // namespace tovel
