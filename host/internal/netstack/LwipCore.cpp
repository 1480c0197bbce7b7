#include "host/internal/netstack/LwipCore.h"

#include <cstdlib>
#include <future>
#include <mutex>

#include "common/SecureRandom.h"
#include "host/internal/netstack/Lwip.h"

namespace engine::netstack {

namespace {

void initDone(void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }

}  // namespace

void startLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    // lwIP draws its local ports and initial sequence numbers from rand(); the
    // build cannot be told otherwise, so at least the seed is unpredictable.
    unsigned int seed = 0;
    halcyra::fillSecureRandom({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    std::srand(seed);
    std::promise<void> started;
    auto ready = started.get_future();
    tcpip_init(initDone, &started);
    ready.wait();
  });
}

CoreLock::CoreLock() {
  startLwip();
  sys_lock_tcpip_core();
}

CoreLock::~CoreLock() { sys_unlock_tcpip_core(); }

}  // namespace engine::netstack
