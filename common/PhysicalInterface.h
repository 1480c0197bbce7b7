#pragma once

#include <string_view>

namespace halcyra {

// Whether an interface name is that of a physical LAN interface: Linux names Ethernet
// "en..." (predictable names) or "eth...", and Wi-Fi "wl...". The LAN probe of the
// application and the engine's LAN-bound socket both decide by this one rule, so that an
// interface the probe selects is one the engine accepts.
bool isPhysicalInterfaceName(std::string_view name);

}  // namespace halcyra
