#pragma once

#include <initializer_list>

#include <sys/types.h>

namespace tovel::provider {

// Leaves this thread (call it before any other thread exists) with the capabilities
// named (linux/capability.h numbers) at most, of those it holds: nothing inheritable,
// nothing ambient, the rest dropped from the bounding set where that is allowed, and no
// new privileges through exec. False when the kernel refused the change.
bool keepOnlyCapabilities(std::initializer_list<int> kept);

// The same, and the thread runs as the user and group given from then on, without
// supplementary groups: what it may do, it may for the capabilities kept, not for being
// root. Takes CAP_SETUID and CAP_SETGID; false without them.
bool becomeUserKeepingOnly(uid_t user, gid_t group, std::initializer_list<int> kept);

// Whether this thread's effective set has the capability.
bool holdsCapability(int value);

// The tunnel's own: CAP_NET_ADMIN and CAP_NET_RAW.
bool dropCapabilitiesButNetwork();

}  // namespace tovel::provider
