/*
 * Builds a libseccomp filter that kills the process by default, adds an allow rule for each name
 * and loads it last, so an early return leaves the process unfiltered.
 */
#include "TovelTunnelProvider/SystemCallAllowlist.h"

#include <memory>

#include <seccomp.h>

namespace tovel::provider {
namespace {

// Frees the library's copy on each way out; a filter already loaded stays in the kernel.
struct SeccompFilterRelease {
  void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};
using SeccompFilter = std::unique_ptr<void, SeccompFilterRelease>;

}  // namespace

std::optional<std::string> allowOnlySystemCalls(std::initializer_list<const char*> names) {
  SeccompFilter filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!filter) return "no filter could be made";
  for (const char* name : names) {
    const int call = seccomp_syscall_resolve_name(name);
    if (call == __NR_SCMP_ERROR) return std::string("no system call is named ") + name;
    if (seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0) != 0) return std::string("cannot allow ") + name;
  }
  if (seccomp_load(filter.get()) != 0) return "the kernel did not take the filter";
  return std::nullopt;
}

}  // namespace tovel::provider
