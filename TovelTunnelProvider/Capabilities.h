#pragma once

namespace tovel::provider {

// Leaves this thread (call it before any other thread exists) with CAP_NET_ADMIN and
// CAP_NET_RAW at most, of those it holds: nothing inheritable, nothing ambient, the
// rest dropped from the bounding set where that is allowed, and no new privileges
// through exec. False when the kernel refused the change.
bool dropCapabilitiesButNetwork();

}  // namespace tovel::provider
