#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovel::testsupport {

// Moves this whole process, and everything it starts from now on, into a mount
// namespace of its own whose mounts reach nothing outside. Must run before the
// process has threads. Returns why it could not, or nothing.
std::optional<std::string> enterPrivateMounts();

// Shows `source` at `target` inside this process's mount namespace only (for example
// a test CA in place of the system's certificate bundle). Fails the current test
// when the mount is refused.
void bindMountOver(const std::string& source, const std::string& target);

// Puts further IPv4 addresses on the loopback of the network namespace this thread
// is in (ShopNetwork's, once entered). Returns why it could not, or nothing.
std::optional<std::string> addLoopbackAddresses(const std::vector<std::string>& addresses);

}  // namespace tovel::testsupport
