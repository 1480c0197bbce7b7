#pragma once

#include <memory>
#include <optional>

#include <sys/types.h>

#include "TovelTunnelProvider/AccountLookup.h"

namespace tovel::testsupport {

// Looks up in this process, which may read every caller's namespace itself, by the
// function given (peerAccount when none): each question is answered as it is asked.
using AccountOf = std::optional<uid_t> (*)(int socket);
std::shared_ptr<provider::AccountLookup> accountLookupInThisProcess(AccountOf accountOf = nullptr);

}  // namespace tovel::testsupport
