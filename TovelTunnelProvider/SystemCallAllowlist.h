#pragma once

#include <initializer_list>

namespace tovel::provider {

// From here on this process may make only the system calls named (those this
// architecture has; the others are left out); any other ends it (SIGSYS). Install it
// once nothing else is to be set up. Takes no new privileges (PR_SET_NO_NEW_PRIVS);
// false when the filter could not be installed.
bool allowOnlySystemCalls(std::initializer_list<const char*> names);

}  // namespace tovel::provider
