#pragma once

#include <cstdint>
#include <ostream>

#include <ifaddrs.h>

namespace tovel::platform {

// What the LAN probe saw, six 32-bit integers in this order; the two yes-or-no fields
// are 0 or 1.
struct LanProbeResult {
  std::uint32_t querySucceeded = 0;
  // Physical interfaces (halcyra::isPhysicalInterfaceName) that are up and running with
  // an IPv4 address.
  std::uint32_t physicalIPv4Count = 0;
  // Of those, the ones whose subnet holds the destination.
  std::uint32_t onlinkMatches = 0;
  // Some up interface, whatever its name, holds the destination address itself.
  std::uint32_t activeSelfAddress = 0;
  // Considered interfaces whose netmask entry has the unspecified family.
  std::uint32_t unspecifiedMaskFamilies = 0;
  // The interface for the LAN path, 0 for none.
  std::uint32_t selectedInterfaceIndex = 0;

  friend bool operator==(const LanProbeResult&, const LanProbeResult&) = default;
};

// The six numbers in order, as "{1,1,1,0,0,2}".
std::ostream& operator<<(std::ostream& out, const LanProbeResult& result);

// Looks for a physical interface on the IPv4 subnet of `destination` (a dotted IPv4
// text; null or anything else gives the all-zero result). The first match in the
// system's list order is selected, unless this computer holds the destination itself.
LanProbeResult probeLanInterface(const char* destination);

// The same walk over a given interface list, for lists the system never makes.
LanProbeResult probeLanInterface(const char* destination, const ifaddrs* interfaces);

// Only the selected interface index of probeLanInterface.
std::uint32_t lanInterfaceIndexForDestination(const char* destination);

}  // namespace tovel::platform
