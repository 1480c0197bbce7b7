#pragma once

#include <optional>
#include <string>

namespace tovel::provider {

// What this build's unit grants the service and the service needs: the capabilities it
// keeps (in the bounding and the effective set) and the system calls its filter must let
// through. One line naming each that is missing, and that the unit is therefore of
// another build than this executable; none when nothing is missing. Probes only with
// calls that change nothing.
std::optional<std::string> unitShortfall();

// Under systemd (the process is its child, with the INVOCATION_ID it sets), says the
// shortfall on standard error, for the journal; true when there is one, and the service
// must not start.
bool unitIsOfAnotherBuild();

}  // namespace tovel::provider
