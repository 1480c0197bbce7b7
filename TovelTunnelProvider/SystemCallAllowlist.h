#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace tovel::provider {

// From here on this process may make only the system calls named; any other ends it
// (SIGSYS). Install it once nothing else is to be set up. Takes no new privileges
// (PR_SET_NO_NEW_PRIVS). Why the filter was not installed, or none once it is: a name
// that no system call has is such a failure, never a call left out.
std::optional<std::string> allowOnlySystemCalls(std::initializer_list<const char*> names);

}  // namespace tovel::provider
