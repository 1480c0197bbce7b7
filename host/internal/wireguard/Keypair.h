#pragma once

#include <atomic>
#include <cstdint>

#include "host/internal/wireguard/Clock.h"
#include "host/internal/wireguard/Keys.h"
#include "host/internal/wireguard/ReplayFilter.h"

namespace engine::wireguard {

// The transport keys of one session. The keys never change after creation, so the
// data path encrypts and decrypts without a lock; the replay filter is guarded by
// the owning peer's lock.
struct Keypair {
  SymmetricKey sendKey;
  SymmetricKey receiveKey;
  std::atomic<std::uint64_t> sendNonce{0};
  ReplayFilter replay;
  Nanos created{0};
  bool isInitiator = false;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
};

}  // namespace engine::wireguard
