#include "TovelTunnelProvider/SystemCallAllowlist.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelTunnelProvider/testing/ProcessAsUser.h"

namespace tovel::provider {
namespace {

// A name in the list that no system call has is a mistake of the list: the filter is not
// installed, and the failure names it, rather than leave the call out and kill the
// process the first time it makes it.
TEST(SystemCallAllowlistTest, ANameNoSystemCallHasIsAFailureThatNamesIt) {
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto failed = allowOnlySystemCalls({"read", "write", "exit_group", "no_such_call"});
    const bool named = failed && *failed == "no system call is named no_such_call";
    // Calls the list leaves out still work: no filter was installed.
    const char byte = named && ::getppid() > 0 ? 'y' : 'n';
    [[maybe_unused]] const auto written = ::write(said[1], &byte, 1);
    ::_exit(0);
  }
  ::close(said[1]);
  char byte = 0;
  EXPECT_EQ(::read(said[0], &byte, 1), 1);
  ::close(said[0]);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(testsupport::exitStatusOf(child), 0);
}

}  // namespace
}  // namespace tovel::provider
