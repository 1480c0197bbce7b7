#include "TovelTunnelProvider/Capabilities.h"

#include <memory>
#include <vector>

#include <grp.h>
#include <linux/capability.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tovel::provider {
namespace {

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

bool isKept(std::initializer_list<int> kept, cap_value_t value) {
  for (const int one : kept) {
    if (one == value) return true;
  }
  return false;
}

// Nothing inheritable or ambient, and nothing gained through exec from here on.
bool closeTheWaysIn() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  return true;
}

// The bounding set needs CAP_SETPCAP, which root's permitted set has unless systemd
// bounded the service to less.
bool narrowBoundingSet(std::initializer_list<int> kept) {
  Caps current(cap_get_proc());
  if (!current) return false;
  cap_flag_value_t setpcap = CAP_CLEAR;
  if (cap_get_flag(current.get(), CAP_SETPCAP, CAP_EFFECTIVE, &setpcap) != 0 || setpcap != CAP_SET) return true;
  // Up to the last capability this kernel knows, which may be past our headers'.
  for (cap_value_t value = 0; ::prctl(PR_CAPBSET_READ, value, 0, 0, 0) >= 0; ++value) {
    if (!isKept(kept, value) && ::prctl(PR_CAPBSET_DROP, value, 0, 0, 0) != 0) return false;
  }
  return true;
}

// Permitted and effective: those of the kept that are permitted now.
bool narrowPermittedSet(std::initializer_list<int> kept) {
  Caps current(cap_get_proc());
  if (!current) return false;
  std::vector<cap_value_t> keep;
  for (const cap_value_t value : kept) {
    cap_flag_value_t permitted = CAP_CLEAR;
    if (cap_get_flag(current.get(), value, CAP_PERMITTED, &permitted) == 0 && permitted == CAP_SET) {
      keep.push_back(value);
    }
  }
  Caps reduced(cap_init());
  if (!reduced) return false;
  if (!keep.empty() && (cap_set_flag(reduced.get(), CAP_PERMITTED, static_cast<int>(keep.size()), keep.data(),
                                     CAP_SET) != 0 ||
                        cap_set_flag(reduced.get(), CAP_EFFECTIVE, static_cast<int>(keep.size()), keep.data(),
                                     CAP_SET) != 0)) {
    return false;
  }
  // Already so where systemd bounded the service to these: nothing to set.
  if (cap_compare(current.get(), reduced.get()) == 0) return true;
  return cap_set_proc(reduced.get()) == 0;
}

}  // namespace

bool keepOnlyCapabilities(std::initializer_list<int> kept) {
  return closeTheWaysIn() && narrowBoundingSet(kept) && narrowPermittedSet(kept);
}

bool becomeUserKeepingOnly(uid_t user, gid_t group, std::initializer_list<int> kept) {
  if (!closeTheWaysIn() || !narrowBoundingSet(kept)) return false;
  // Keeps the permitted set through the change of uid; the effective set is raised again below.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
  const bool changed = ::setgroups(0, nullptr) == 0 && ::setresgid(group, group, group) == 0 &&
                       ::setresuid(user, user, user) == 0;
  ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  return changed && narrowPermittedSet(kept);
}

bool holdsCapability(int value) {
  Caps current(cap_get_proc());
  cap_flag_value_t effective = CAP_CLEAR;
  return current && cap_get_flag(current.get(), value, CAP_EFFECTIVE, &effective) == 0 && effective == CAP_SET;
}

bool dropCapabilitiesButNetwork() { return keepOnlyCapabilities({CAP_NET_ADMIN, CAP_NET_RAW}); }

}  // namespace tovel::provider
