#pragma once

#include <initializer_list>

namespace tovel::provider {

// Leaves this thread (call it before any other thread exists) with the capabilities
// named (linux/capability.h numbers) at most, of those it holds: nothing inheritable,
// nothing ambient, the rest dropped from the bounding set where that is allowed, and no
// new privileges through exec. False when the kernel refused the change.
bool keepOnlyCapabilities(std::initializer_list<int> kept);

// Whether this thread's effective set has the capability.
bool holdsCapability(int value);

// The tunnel's own: CAP_NET_ADMIN and CAP_NET_RAW.
bool dropCapabilitiesButNetwork();

}  // namespace tovel::provider
