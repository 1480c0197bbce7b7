#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace tovel::provider {

// The ids of an account of this computer: its uid and its primary group.
struct SystemAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Both read from the system's account database (NSS), once, where the service starts: a
// call is never decided by a lookup while it waits.
std::optional<SystemAccount> accountNamed(const std::string& name);
// A group's number; a name that is a number is that gid, whether or not a group has it.
std::optional<gid_t> groupNamed(const std::string& nameOrNumber);

}  // namespace tovel::provider
