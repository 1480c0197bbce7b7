/*
 * Probes at startup whether the process holds the capabilities and may make the system calls it
 * depends on, and turns what is missing into one message. unitIsOfAnotherBuild gates the probing
 * on a start by systemd and prints the result; unitShortfall gathers the names, capabilities
 * first, then calls. The call probes treat EPERM alone as a refusal, so another error does not
 * count as a missing grant.
 */
#include "TovelTunnelProvider/UnitGrants.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <grp.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "TovelTunnelProvider/Capabilities.h"

namespace tovel::provider {
namespace {

struct Needed {
  int capability;
  const char* name;
};

// The service's, and its accounts process's before it gives up root.
constexpr Needed neededCapabilities[] = {
    {CAP_NET_ADMIN, "CAP_NET_ADMIN"}, {CAP_NET_RAW, "CAP_NET_RAW"}, {CAP_SYS_PTRACE, "CAP_SYS_PTRACE"},
    {CAP_SETUID, "CAP_SETUID"},       {CAP_SETGID, "CAP_SETGID"},
};

// Each call the service makes that @system-service does not allow, made so that it
// changes nothing: only a filter refuses it (with EPERM, as the unit says).
bool capsetAllowed() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Without the current sets there is nothing harmless to write back, so a failed read counts as
  // allowed.
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  return ::syscall(SYS_capset, &header, data) == 0 || errno != EPERM;
}

// An id of -1 tells the kernel to leave that id as it is.
bool setresuidAllowed() { return ::syscall(SYS_setresuid, -1, -1, -1) == 0 || errno != EPERM; }

bool setgroupsAllowed() {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return true;
  // The extra element keeps the size above zero: with a size of 0, getgroups only counts and fills
  // in nothing.
  std::vector<gid_t> groups(static_cast<std::size_t>(count) + 1);
  const int got = ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (got < 0) return true;
  return ::syscall(SYS_setgroups, got, groups.data()) == 0 || errno != EPERM;
}

bool seccompAllowed() {
  std::uint32_t action = SECCOMP_RET_KILL_PROCESS;
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0 || errno != EPERM;
}

}  // namespace

std::optional<std::string> unitShortfall() {
  std::vector<std::string> missing;
  for (const auto& needed : neededCapabilities) {
    // Both sets are asked because a capability dropped from the bounding set can still be
    // effective in the running process.
    if (::prctl(PR_CAPBSET_READ, needed.capability) != 1 || !holdsCapability(needed.capability)) {
      missing.emplace_back(needed.name);
    }
  }
  const struct {
    bool (*allowed)();
    const char* name;
  } calls[] = {{capsetAllowed, "capset"}, {setresuidAllowed, "setresuid"}, {setgroupsAllowed, "setgroups"},
               {seccompAllowed, "seccomp"}};
  for (const auto& call : calls) {
    if (!call.allowed()) missing.push_back(std::string("the call ") + call.name);
  }
  if (missing.empty()) return std::nullopt;
  std::string named;
  for (std::size_t i = 0; i < missing.size(); ++i) named += (i == 0 ? "" : ", ") + missing[i];
  return "its unit does not grant " + named +
         ", which this build needs: the unit is of another build than this executable; install this build's unit";
}

bool unitIsOfAnotherBuild() {
  // A unit's main process is systemd's child; what it starts inherits INVOCATION_ID too.
  if (std::getenv("INVOCATION_ID") == nullptr || ::getppid() != 1) return false;
  const auto shortfall = unitShortfall();
  if (shortfall) std::fprintf(stderr, "halcyra-tovel-tunneld: %s\n", shortfall->c_str());
  return shortfall.has_value();
}

}  // namespace tovel::provider
