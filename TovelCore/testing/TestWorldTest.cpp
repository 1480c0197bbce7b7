/*
 * Checks how world names are parsed, how a living owner is told from a dead one, and what a sweep
 * removes or keeps. One sweep test lays out worlds in a directory of its own and passes those
 * places in; another uses the real places with forked processes that are killed. Children report
 * their world to the parent through a pipe, and the parent reaps them before it looks at what is
 * left. With root rights and the ip tool, the killed processes also leave a namespace and a socket
 * behind.
 */
#include "TovelCore/testing/TestWorld.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/testing/TemporaryDirectory.h"

// POSIX leaves this declaration to the program; run() passes it on so that spawned commands get
// the same environment.
extern char** environ;

namespace tovel::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TestWorldNameTest, NamesTheirOwnerOrNothing) {
  struct Case {
    std::string name;
    std::optional<WorldOwner> owner;
  };
  // The third case holds the largest unsigned 64-bit start time, and the last one overflows it.
  // "tvw-0-34" parses as two numbers but is refused because a pid must be positive.
  const std::vector<Case> cases{
      {"tvw-12-34", WorldOwner{12, 34}},
      {"tvw-12-34-stc-0", WorldOwner{12, 34}},
      {"tvw-4194304-18446744073709551615", WorldOwner{4194304, 18446744073709551615ull}},
      {"tv-stc-12-0", std::nullopt},
      {"halcyra-test-aB3xYz", std::nullopt},
      {"tvw-12", std::nullopt},
      {"tvw-12-", std::nullopt},
      {"tvw--34", std::nullopt},
      {"tvw-0-34", std::nullopt},
      {"tvw-a1-34", std::nullopt},
      {"tvw-12-3x", std::nullopt},
      {"tvw-12-99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(worldOwnerOf(c.name), c.owner) << c.name;
}

TEST(TestWorldNameTest, OwnPrefixNamesThisLiveProcess) {
  const auto owner = worldOwnerOf(testWorldPrefix());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  EXPECT_TRUE(worldOwnerAlive(*owner));
  // The same pid started at another time is a later process: the owner is gone.
  EXPECT_FALSE(worldOwnerAlive(WorldOwner{owner->pid, owner->startTime + 1}));
}

TEST(TestWorldNameTest, AReapedProcessIsGone) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // An ended child keeps its /proc entry until it is waited for, so the pid is gone only after
  // this.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(worldOwnerAlive(WorldOwner{child, 1}));
}

// A socket file bound at `path`; listening or left as a killed wireguard-go leaves it.
int bindUnixSocket(const fs::path& path, bool listening) {
  // The caller owns the returned descriptor. A socket that is bound but does not listen refuses
  // connections, just as one whose process has died, so the sweep sees both alike.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  return fd;
}

void touch(const fs::path& path) { std::ofstream(path).flush(); }

// Worlds laid out in directories of the test's own, by owner; only the dead ones go.
TEST(TestWorldSweepTest, RemovesDeadWorldsAndKeepsLiveOnesAndStrangers) {
  const TemporaryDirectory root;
  // The values follow the order of the struct's fields: temporary, namespaces, namespaceFiles,
  // wireguardSockets.
  TestWorldPlaces places{root.path() / "tmp", root.path() / "netns", root.path() / "etc-netns", root.path() / "wireguard"};
  for (const auto& place : {places.temporary, places.namespaces, places.namespaceFiles, places.wireguardSockets}) {
    fs::create_directory(place);
  }

  const auto self = *worldOwnerOf(testWorldPrefix());
  const std::string live = testWorldPrefix();
  // This process's own pid with a start time one tick later stands for an owner whose pid was
  // taken over.
  const std::string reused = "tvw-" + std::to_string(self.pid) + "-" + std::to_string(self.startTime + 1);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = "tvw-" + std::to_string(child) + "-1";

  // All three worlds get the same layout, so only the owner can decide which of them goes.
  for (const auto& prefix : {live, reused, dead}) {
    fs::create_directories(places.temporary / prefix / "private");
    fs::create_directories(places.temporary / prefix / "wireguard");
    touch(places.temporary / prefix / "private" / "host.key");
    // A plain file takes the place of a mounted namespace: the unmount fails on it, and the unlink
    // still removes it.
    touch(places.namespaces / (prefix + "-stc-0"));
    fs::create_directory(places.namespaceFiles / (prefix + "-stc-0"));
    touch(places.namespaceFiles / (prefix + "-stc-0") / "passwd");
  }
  // /etc files whose namespace went first.
  fs::create_directory(places.namespaceFiles / (dead + "-sth-1"));
  // The dead world's wireguard-go sockets: one nobody listens on, one whose name a live
  // process took since.
  touch(places.temporary / dead / "wireguard" / "wg1x0");
  touch(places.temporary / dead / "wireguard" / "wg1x1");
  const int stale = bindUnixSocket(places.wireguardSockets / "wg1x0.sock", false);
  const int answering = bindUnixSocket(places.wireguardSockets / "wg1x1.sock", true);
  // This socket is as stale as wg1x0's, but a live world claims it. It must stay, because a sweep
  // reads the claims of dead worlds only.
  touch(places.temporary / live / "wireguard" / "wg2x0");
  const int liveSocket = bindUnixSocket(places.wireguardSockets / "wg2x0.sock", false);
  // Names that must not match: "tvw-12" has the mark but no start time, and no world claims wg0.
  const std::vector<fs::path> strangers{places.temporary / "halcyra-test-aB3xYz", places.temporary / "tvw-12",
                                        places.namespaces / "tv-stc-12-0", places.namespaceFiles / "tv-stc-12-0",
                                        places.wireguardSockets / "wg0.sock"};
  for (const auto& stranger : strangers) touch(stranger);

  // The reused and the dead world. The dead one has two namespace names besides its directory and
  // still counts once.
  EXPECT_EQ(sweepDeadTestWorlds(places), 2);

  for (const auto& prefix : {reused, dead}) {
    EXPECT_FALSE(fs::exists(places.temporary / prefix)) << prefix;
    EXPECT_FALSE(fs::exists(places.namespaces / (prefix + "-stc-0"))) << prefix;
    EXPECT_FALSE(fs::exists(places.namespaceFiles / (prefix + "-stc-0"))) << prefix;
  }
  EXPECT_FALSE(fs::exists(places.namespaceFiles / (dead + "-sth-1")));
  EXPECT_FALSE(fs::exists(places.wireguardSockets / "wg1x0.sock"));
  EXPECT_TRUE(fs::exists(places.wireguardSockets / "wg1x1.sock"));
  EXPECT_TRUE(fs::exists(places.temporary / live / "private" / "host.key"));
  EXPECT_TRUE(fs::exists(places.namespaces / (live + "-stc-0")));
  EXPECT_TRUE(fs::exists(places.namespaceFiles / (live + "-stc-0") / "passwd"));
  EXPECT_TRUE(fs::exists(places.wireguardSockets / "wg2x0.sock"));
  for (const auto& stranger : strangers) EXPECT_TRUE(fs::exists(stranger)) << stranger;
  // The descriptors stay open until after the checks, since wg1x1 answers only while its listener
  // is open.
  for (int fd : {stale, answering, liveSocket}) ::close(fd);
}

// Runs a command found on the PATH with its standard output discarded. It returns the exit code,
// or -1 when the command could not be started or was ended by a signal.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp wants pointers to non-const characters but does not change them; argv outlives
  // the call, so they stay valid.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The ip command is tried only when the effective user is root; the tests of namespaces need both.
bool root() { return ::geteuid() == 0 && run({"ip", "-V"}) == 0; }

// A forked test process that builds its world as the fixtures do (a key file, a
// namespace and a claimed wireguard-go socket when root), reports its prefix, and then
// waits until it is killed.
struct WorldBuilder {
  pid_t pid = -1;
  std::string prefix;

  WorldBuilder() {
    int report[2];
    // The child writes to report[1] and the parent reads from report[0]; each closes the end it
    // does not use.
    EXPECT_EQ(::pipe(report), 0);
    std::fflush(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      // The first use of the world in the child. The pid differs from the recorded one, so it gets
      // its own prefix and directory even if the parent already had them.
      writeTestWorldSecretFile("host.key", "not a real key\n");
      std::string line = testWorldPrefix();
      if (root()) {
        if (run({"ip", "netns", "add", line + "-sweep-0"}) != 0) ::_exit(2);
        // leftovers() rebuilds this name from the pid in the prefix, so the two must stay alike.
        const std::string interface = "tvsw" + std::to_string(::getpid());
        claimWireGuardInterface(interface);
        fs::create_directories("/var/run/wireguard");
        // The descriptor is kept open until the kill, which closes it but leaves the socket file.
        bindUnixSocket("/var/run/wireguard/" + interface + ".sock", false);
      }
      line += "\n";
      // The report comes last, so a parent that has read it knows the world is complete.
      if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(report[1]);
    char buffer[128];
    // With the parent's write end closed, a child that ends early makes this read return 0 instead
    // of blocking.
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    ::close(report[0]);
    // Drops the line's newline from the prefix.
    if (n > 0) prefix.assign(buffer, static_cast<std::size_t>(n - 1));
    EXPECT_FALSE(prefix.empty()) << "the child did not build its world";
  }
  ~WorldBuilder() { kill(); }
  // SIGKILL runs no exit handlers, so the world stays behind. The wait is needed because an
  // unreaped child keeps its /proc entry and start time and would still count as alive. A second
  // call, as from the destructor, does nothing.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const fs::path& path : {fs::temp_directory_path() / prefix, fs::path("/var/run/netns") / (prefix + "-sweep-0"),
                                 fs::path("/var/run/wireguard") / ("tvsw" + std::to_string(ownerPid()) + ".sock")}) {
      // symlink_status looks at the entry itself, so a dangling link would count as left over too.
      if (fs::exists(fs::symlink_status(path))) found.push_back(path);
    }
    return found;
  }
  // Needs a prefix that was reported; the test asserts this before it asks for leftovers.
  pid_t ownerPid() const { return worldOwnerOf(prefix)->pid; }
};

// The real places: what a process killed by SIGKILL left goes with the next sweep, while
// the world of a process still running stays whole until it too is killed.
TEST(TestWorldSweepTest, TheNextSweepRemovesWhatAKilledProcessLeft) {
  WorldBuilder killed;
  WorldBuilder running;
  ASSERT_FALSE(killed.prefix.empty());
  ASSERT_FALSE(running.prefix.empty());
  // Directory, namespace and socket as root, otherwise only the directory.
  const std::size_t parts = root() ? 3 : 1;
  // Counted before the kill, so that an empty result later shows the sweep's work and not a world
  // that was never built.
  EXPECT_EQ(running.leftovers().size(), parts);
  EXPECT_EQ(killed.leftovers().size(), parts);
  struct stat privateDirectory {};
  ASSERT_EQ(::stat((fs::temp_directory_path() / killed.prefix / "private").c_str(), &privateDirectory), 0);
  EXPECT_EQ(privateDirectory.st_mode & 0777, 0700u);

  killed.kill();
  sweepDeadTestWorlds();
  EXPECT_EQ(killed.leftovers(), std::vector<fs::path>{});
  EXPECT_EQ(running.leftovers().size(), parts);

  running.kill();
  sweepDeadTestWorlds();
  EXPECT_EQ(running.leftovers(), std::vector<fs::path>{});
}

TEST(TestWorldSweepTest, AProcessThatExitsRemovesItsOwnWorld) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child leaves through std::exit, which flushes stdio; output still buffered here would
  // otherwise appear twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const std::string line = testWorldDirectory().string();
    if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    // Unlike _exit, this runs the handler that removes the world.
    std::exit(0);
  }
  ::close(report[1]);
  char buffer[256];
  const ssize_t n = ::read(report[0], buffer, sizeof buffer);
  ::close(report[0]);
  ASSERT_GT(n, 0);
  int status = 0;
  // The child has finished its exit handlers once the wait returns, so the next check cannot come
  // too early.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(fs::exists(std::string(buffer, static_cast<std::size_t>(n))));
  // The parent's own world is its own and still there.
  EXPECT_TRUE(fs::exists(testWorldPrivateDirectory()));
}

}  // namespace
}  // namespace tovel::testsupport
