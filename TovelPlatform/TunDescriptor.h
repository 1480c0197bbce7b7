#pragma once

namespace tovel::platform {

// The lowest descriptor of this process that is a TUN device (/dev/net/tun) attached to
// an interface whose name begins with `prefix`, or -1 when there is none or the prefix
// is null or empty.
int findTunDescriptor(const char* prefix);

// The tunnel's own TUN descriptor: findTunDescriptor("utun").
int findUtunSocket();

}  // namespace tovel::platform
