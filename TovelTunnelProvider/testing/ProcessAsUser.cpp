/*
 * Forks a child that takes on another user's ids, runs a function and reports through its exit
 * status alone.
 */
#include "TovelTunnelProvider/testing/ProcessAsUser.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovel::testsupport {

int asUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& work) {
  return exitStatusOf(startAsUser(uid, groups, work));
}

pid_t startAsUser(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Groups and group ids change before the user id, since giving up root first would take away
    // the right to set them.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(90);
    }
    ::_exit(exitOf(work));
  }
  return child;
}

int exitOf(const std::function<int()>& work) {
  try {
    return work();
  } catch (...) {
    return 98;
  }
}

int exitStatusOf(pid_t child) {
  int status = 0;
  // A failed fork's -1 stops here; waitpid would take it as any child.
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return 99;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace tovel::testsupport
