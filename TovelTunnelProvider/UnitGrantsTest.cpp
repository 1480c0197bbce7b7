// The service's check of what its unit grants, in child processes that lose one grant
// each, as a unit of another build would withhold it.
#include "TovelTunnelProvider/UnitGrants.h"

#include <functional>
#include <string>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <seccomp.h>

namespace tovel::provider {
namespace {

// The check's answer in a child that first gave up what `withhold` takes; "none" for no
// shortfall, "setup" when the child could not give it up.
std::string shortfallWithout(const std::function<bool()>& withhold) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string answer = "setup";
    if (withhold()) answer = unitShortfall().value_or("none");
    [[maybe_unused]] const auto written = ::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

// A filter as the unit's: the calls named fail with EPERM.
bool refuseCalls(std::initializer_list<int> calls) {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  bool added = true;
  for (const int call : calls) added = added && ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
  const bool loaded = added && ::seccomp_load(filter) == 0;
  ::seccomp_release(filter);
  return loaded;
}

TEST(UnitGrantsTest, EachGrantWithheldIsNamedInOneLineAsAUnitOfAnotherBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's grants are root's";
  const std::string anotherBuild = ", which this build needs: the unit is of another build than this executable";
  struct Case {
    const char* name;
    std::function<bool()> withhold;
    std::string answer;
  };
  const Case cases[] = {
      {"everything granted", [] { return true; }, "none"},
      {"no CAP_SYS_PTRACE", [] { return ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE) == 0; },
       "its unit does not grant CAP_SYS_PTRACE" + anotherBuild},
      {"no CAP_NET_RAW nor CAP_SETGID",
       [] { return ::prctl(PR_CAPBSET_DROP, CAP_NET_RAW) == 0 && ::prctl(PR_CAPBSET_DROP, CAP_SETGID) == 0; },
       "its unit does not grant CAP_NET_RAW, CAP_SETGID" + anotherBuild},
      {"capset and setresuid filtered", [] { return refuseCalls({SCMP_SYS(capset), SCMP_SYS(setresuid)}); },
       "its unit does not grant the call capset, the call setresuid" + anotherBuild},
      {"setgroups and seccomp filtered", [] { return refuseCalls({SCMP_SYS(setgroups), SCMP_SYS(seccomp)}); },
       "its unit does not grant the call setgroups, the call seccomp" + anotherBuild},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto answer = shortfallWithout(testCase.withhold);
    EXPECT_TRUE(answer == testCase.answer || answer.starts_with(testCase.answer + "; install")) << answer;
    EXPECT_EQ(answer.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tovel::provider
