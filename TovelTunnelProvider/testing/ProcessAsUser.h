#pragma once

#include <functional>
#include <vector>

#include <sys/types.h>

namespace tovel::testsupport {

// Runs `work` in a child process under the uid, with the uid as its primary group and
// the supplementary groups given; its exit status (90 when the ids could not be taken,
// 98 when `work` threw, 99 when it did not exit).
int asUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& work);
// The same, without waiting: the child's pid.
pid_t startAsUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& work);
// What `work` returns, 98 when it throws: in a forked child an exception must never
// reach the test runner, which would go on running tests as that child.
int exitOf(const std::function<int()>& work);
// The exit status of a child started above.
int exitStatusOf(pid_t child);

}  // namespace tovel::testsupport
