// A child that a test stops outlives the orphaning of the test's process group.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/testing/Netns.h"

namespace engine::testing {
namespace {

char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto nameEnd = text.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= text.size() ? '-' : text[nameEnd + 2];
}

void ignoreHangUp(int) {}

// Stands in for a test started from a shell that ends first: `starter` leads a group of
// its own, and `test` (its child, in that group) starts a child and stops it; then the
// starter ends, which orphans the group. The stopped child's state afterwards.
char stateAfterTheStarterEnds(ChildProcess::Group group) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return '?';
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      // Caught, not ignored: the child must meet the default action as the real one does.
      ::signal(SIGHUP, ignoreHangUp);
      auto child = ChildProcess::start({"sleep", "60"}, {}, group);
      pid_t pid = child.pid();
      ::kill(pid, SIGSTOP);
      int status = 0;
      ::waitpid(pid, &status, WUNTRACED);
      // Once for the starter, which then ends, and once for the test.
      for (int reader = 0; reader < 2; ++reader) {
        [[maybe_unused]] auto written = ::write(pipeFds[1], &pid, sizeof pid);
      }
      // Waits for the end of the test and keeps the child as its own meanwhile.
      for (;;) ::pause();
    }
    pid_t pid = -1;
    [[maybe_unused]] auto got = ::read(pipeFds[0], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  pid_t child = -1;
  const bool told = ::read(pipeFds[0], &child, sizeof child) == sizeof child;
  ::close(pipeFds[0]);
  ::waitpid(starter, nullptr, 0);
  if (!told) return '?';
  // The kernel hangs the group up (and continues it) within the starter's exit, before
  // waitpid returns.
  const char state = stateOf(child);
  ::kill(-starter, SIGKILL);
  ::kill(child, SIGKILL);
  return state;
}

TEST(ChildProcess, AChildStoppedInAGroupOfItsOwnOutlivesTheOrphaningOfTheTestsGroup) {
  // The fault first: in the test's group the same child is hung up. A subreaper of the
  // same session above the test would adopt the group and keep it from being orphaned.
  if (stateAfterTheStarterEnds(ChildProcess::Group::test) == 'T') {
    GTEST_SKIP() << "no group is orphaned here: a subreaper adopts the test's children";
  }
  EXPECT_EQ(stateAfterTheStarterEnds(ChildProcess::Group::own), 'T');
}

}  // namespace
}  // namespace engine::testing
