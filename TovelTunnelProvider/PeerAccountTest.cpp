// Callers made as root: processes of uids without accounts, in this user namespace and in
// namespaces of their own whose uids root maps as newuidmap would, connected to a socket
// of the test's.
#include "TovelTunnelProvider/PeerAccount.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/FileDescriptor.h"
#include "common/ProcessDescriptor.h"

namespace tovel::provider {
namespace {

using halcyra::FileDescriptor;

constexpr uid_t owner = 62100;
constexpr uid_t subordinates = 310000;

// The same map for uids and gids, as newuidmap and newgidmap write them.
bool writeMap(pid_t process, const std::string& map) {
  for (const char* which : {"/uid_map", "/gid_map"}) {
    std::ofstream out("/proc/" + std::to_string(process) + which);
    out << map;
    out.flush();
    if (!out) return false;
  }
  return true;
}

// One byte over a pipe, to say a step is done.
void tell(int descriptor) {
  const char byte = 'x';
  [[maybe_unused]] const auto written = ::write(descriptor, &byte, 1);
}
bool heard(int descriptor) {
  char byte = 0;
  return ::read(descriptor, &byte, 1) == 1;
}

// The process that connected, and what it left: its end of the connection at the test.
class CallerProcess {
 public:
  // `become` runs in the child before it connects; it may fork, and the process that
  // returns true is the one that connects and waits. `map` is what root writes as the
  // child's uid map once it has said so (after its unshare), if anything.
  CallerProcess(const sockaddr_un& address, const std::function<bool(int said, int mapped)>& become,
                const std::string& map = {}) {
    int said[2];
    int mapped[2];
    int connected[2];
    if (::pipe(said) != 0 || ::pipe(mapped) != 0 || ::pipe(connected) != 0) return;
    process_ = ::fork();
    if (process_ == 0) {
      // A group of its own, so that every process it makes ends with it.
      ::setpgid(0, 0);
      if (!become(said[1], mapped[0])) ::_exit(90);
      FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
      tell(connected[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(mapped[0]);
    ::close(connected[1]);
    if (!map.empty()) {
      EXPECT_TRUE(heard(said[0]));
      EXPECT_TRUE(writeMap(process_, map));
      tell(mapped[1]);
    }
    EXPECT_TRUE(heard(connected[0]));
    ::close(said[0]);
    ::close(mapped[1]);
    ::close(connected[0]);
  }
  // Ends the process and every one it made.
  void end() {
    if (process_ <= 0) return;
    ::kill(-process_, SIGKILL);
    ::waitpid(process_, nullptr, 0);
    process_ = -1;
  }
  ~CallerProcess() { end(); }

 private:
  pid_t process_ = -1;
};

bool becomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// The owner's own namespace, its uids 0..9 mapped to his subordinate ones by root.
bool enterOwnersNamespace(int said, int mapped) {
  if (!becomeUser(owner) || ::unshare(CLONE_NEWUSER) != 0) return false;
  tell(said);
  return heard(mapped);
}

// Namespaces made one inside the other below the owner's, as deep as the kernel allows
// (it refuses the next with ENOSPC), each mapping the uid and gid of the one above.
bool nestAsDeepAsTheKernelAllows(int said, int mapped) {
  if (!enterOwnersNamespace(said, mapped)) return false;
  for (;;) {
    if (::unshare(CLONE_NEWUSER) != 0) return errno == ENOSPC;
    // Its own /proc files are its to write only while it is dumpable, which a change of
    // namespace ends.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) return false;
    for (const auto& [file, text] : {std::pair{"/proc/self/setgroups", "deny"}, std::pair{"/proc/self/uid_map", "0 0 1"},
                                     std::pair{"/proc/self/gid_map", "0 0 1"}}) {
      std::ofstream out(file);
      out << text;
      out.flush();
      if (!out) return false;
    }
  }
}

// Made by root, its uids mapped to subordinate ones as a container's are.
bool enterRootsNamespace(int said, int mapped) {
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  tell(said);
  return heard(mapped) && ::setresgid(0, 0, 0) == 0 && ::setresuid(0, 0, 0) == 0;
}

class PeerAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make callers of other uids";
    address_.sun_family = AF_UNIX;
    // Abstract: reachable from every user namespace, with no file's mode in the way.
    const std::string name = "tvw-peer-account-" + std::to_string(::getpid());
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    listening_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    ASSERT_EQ(::listen(listening_.get(), 4), 0);
  }

  FileDescriptor accepted() { return FileDescriptor(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  sockaddr_un address_{};
  FileDescriptor listening_;
};

TEST_F(PeerAccountTest, EveryUidOfAUsersNamespacesCountsAsHisAndGoneOrChangedCallersAsNobodys) {
  struct Case {
    const char* name;
    std::function<bool(int, int)> become;
    std::string map;
    uid_t uid;
    uid_t account;
  };
  const Case cases[] = {
      {"a user of this namespace", [](int, int) { return becomeUser(61100); }, {}, 61100, 61100},
      {"a subordinate uid of the owner's namespace",
       [](int said, int mapped) { return enterOwnersNamespace(said, mapped) && ::setresuid(5, 5, 5) == 0; },
       "0 " + std::to_string(subordinates) + " 10", subordinates + 5, owner},
      {"the owner's uid mapped into his namespace",
       [](int said, int mapped) { return enterOwnersNamespace(said, mapped); }, "0 " + std::to_string(owner) + " 1",
       owner, owner},
      // Its namespace belongs to one of the owner's subordinate uids; the account is still his.
      {"a namespace made inside the owner's",
       [](int said, int mapped) {
         // Making a namespace takes a uid and a gid that this one maps; writing the new
         // one's map, a child that is dumpable again after the change of uid.
         if (!enterOwnersNamespace(said, mapped) || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0 ||
             ::prctl(PR_SET_DUMPABLE, 1) != 0) {
           return false;
         }
         int unshared[2];
         int nestedMapped[2];
         if (::pipe(unshared) != 0 || ::pipe(nestedMapped) != 0) return false;
         const pid_t nested = ::fork();
         if (nested == 0) {
           ::close(unshared[0]);
           ::close(nestedMapped[1]);
           return ::unshare(CLONE_NEWUSER) == 0 && (tell(unshared[1]), heard(nestedMapped[0])) &&
                  ::setresuid(0, 0, 0) == 0;
         }
         ::close(unshared[1]);
         ::close(nestedMapped[0]);
         if (!heard(unshared[0]) || !writeMap(nested, "0 3 1")) ::_exit(93);
         tell(nestedMapped[1]);
         ::waitpid(nested, nullptr, 0);
         ::_exit(0);
       },
       "0 " + std::to_string(subordinates) + " 10", subordinates + 3, owner},
      {"a namespace as deep below the owner's as the kernel nests them", nestAsDeepAsTheKernelAllows,
       "0 " + std::to_string(owner) + " 1", owner, owner},
      // Not root's own uid: the one account of root's namespaces.
      {"a uid of a namespace that root made", enterRootsNamespace, "0 " + std::to_string(subordinates) + " 10",
       subordinates, rootNamespacesAccount},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    CallerProcess caller(address_, testCase.become, testCase.map);
    const auto socket = accepted();
    ASSERT_TRUE(socket);
    const auto peer = peerCredentials(socket.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, testCase.uid);
    EXPECT_EQ(peerAccount(socket.get()), testCase.account);
    // Without SO_PEERPIDFD: by the pid the socket recorded.
    EXPECT_EQ(accountOf(*peer, -1), testCase.account);
    // A pid of a process that does not have the uid it connected with.
    EXPECT_EQ(accountOf({peer->pid, peer->uid + 1, peer->gid}, -1), std::nullopt);

    // The connected process may be one that the first made; gone once its pidfd says so.
    const auto connectedProcess = halcyra::openProcessDescriptor(peer->pid);
    ASSERT_TRUE(connectedProcess);
    caller.end();
    pollfd ended{connectedProcess.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10000), 1);
    EXPECT_EQ(peerAccount(socket.get()), std::nullopt);
    EXPECT_EQ(accountOf(*peer, -1), std::nullopt);
  }
}

}  // namespace
}  // namespace tovel::provider
