#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/Bytes.h"
#include "host/internal/traversal/IceEndpoint.h"

namespace engine::traversal {

// The protocol cores take the time as an argument; only the shells read this clock.
using IceClock = std::chrono::steady_clock;
using IceTime = IceClock::time_point;
using std::chrono::milliseconds;

// One datagram to send: from the local address (zero for "any") to a remote one.
struct Transmit {
  IceEndpoint local;
  IceEndpoint remote;
  halcyra::Bytes bytes;
};

}  // namespace engine::traversal
