/*
 * Runs programs and builds network namespaces for tests by way of the ip tool. Programs start
 * through spawnProcess: runProgram waits for the result, while ChildProcess keeps the pid and
 * reaps it in running() or stop(). NetworkNamespace prefixes commands with `ip netns exec`, and
 * for sockets and TUN devices it enters the namespace on a short-lived thread. Its destructor
 * stops the spawned children before it deletes the namespace. One counter numbers both namespaces
 * and interfaces.
 */
#include "host/testing/Netns.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/testing/TestWorld.h"

extern char** environ;

namespace engine::testing {

namespace {

std::atomic<int> counter{0};

// The pointers borrow from the strings in argv, which must outlive the result. The closing null is
// the end mark that exec needs.
std::vector<char*> toArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns the pid, or -1 when the program could not be started. A negative outFd or errFd leaves
// the child with the test's own stream. The file actions run in the order they are added, so the
// duplications must come before the close of everything from 3 up, which also closes their
// sources.
pid_t spawnProcess(const std::vector<std::string>& argv, int outFd, int errFd, bool ownGroup = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  // A child must hold none of the test's descriptors (the landing lock among them): one
  // that outlives a crashed test would keep them open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  auto args = toArgv(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

std::optional<std::string> netnsUnavailableReason() {
  if (geteuid() != 0) return "network namespace tests need root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "network namespace tests need /dev/net/tun";
  if (runProgram({"ip", "-V"}) != 0) return "network namespace tests need iproute2";
  return std::nullopt;
}

// Standard error is discarded, and so is standard output without `output`. Captured text is
// appended, so what the string held before stays. A program ended by a signal also gives -1.
int runProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawnProcess(argv, output != nullptr ? pipeFds[1] : devNull, devNull);
  close(devNull);
  if (output != nullptr) {
    // The parent's copy of the write end must go first, or the read loop would never see the end
    // of the stream. Reading before waitpid matters too: a child that fills the pipe blocks until
    // someone drains it, and waiting for it first would hang.
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// When the program cannot start, pid_ stays -1, so running() is false and stop() does nothing. An
// existing log is emptied first.
ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const std::string& logPath, Group group) {
  int out = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ChildProcess child;
  child.pid_ = spawnProcess(argv, out, out, group == Group::own);
  close(out);
  return child;
}

// The source gives up its pid, so exactly one object signals and reaps the process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), ended_(other.ended_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first; overwriting its pid would leave it running with no
    // owner.
    stop();
    pid_ = other.pid_;
    ended_ = other.ended_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Once reaped, the pid may be given to another process, so it is forgotten at once and stop()
    // cannot signal a stranger.
    pid_ = -1;
    ended_ = status;
    return false;
  }
  return true;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 100 polls of 20 ms give the process about 2 seconds to end after SIGTERM. One held by SIGSTOP
  // does not act on SIGTERM and is ended by the SIGKILL below.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool waitUntilReady(ChildProcess& process, const std::function<bool()>& ready) {
  while (!ready()) {
    // Asks once more after the end, since the process may have become ready and exited between the
    // two checks.
    if (!process.running()) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    // The condition is asked before the clock, so it gets at least one try even with a limit of
    // zero.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

NetworkNamespace::NetworkNamespace(const std::string& label)
    : name_(tovel::testsupport::testWorldPrefix() + "-" + label + "-" + std::to_string(counter++)) {
  // A failure marks the test as failed but still leaves an object, whose later commands then fail
  // as well.
  if (runProgram({"ip", "netns", "add", name_}) != 0) {
    ADD_FAILURE() << "cannot create network namespace " << name_;
    return;
  }
  // The loopback interface of a new namespace starts down.
  mustRun({"ip", "link", "set", "lo", "up"});
}

NetworkNamespace::~NetworkNamespace() {
  // The children go first, because a process still inside would keep the namespace alive after its
  // name is deleted.
  children_.clear();
  runProgram({"ip", "netns", "delete", name_});
  std::error_code ignored;
  std::filesystem::remove_all(tovel::testsupport::TestWorldPlaces{}.namespaceFiles / name_, ignored);
}

std::string NetworkNamespace::interfaceName(const std::string& label) {
  // Four characters of label, up to five digits of pid and the "x" leave five for the counter.
  // Label "client", pid 1234567 and counter 8 give "clie34567x8".
  std::string name = label.substr(0, 4) + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
  return name.substr(0, 15);
}

std::vector<std::string> NetworkNamespace::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

int NetworkNamespace::run(const std::vector<std::string>& argv, std::string* output) const {
  return runProgram(command(argv), output);
}

void NetworkNamespace::mustRun(const std::vector<std::string>& argv) const {
  std::string line;
  for (const auto& a : argv) line += a + " ";
  EXPECT_EQ(run(argv), 0) << "in " << name_ << ": " << line;
}

void NetworkNamespace::placeEtcFile(const std::string& file, const std::string& contents) const {
  const auto directory = tovel::testsupport::TestWorldPlaces{}.namespaceFiles / name_;
  std::filesystem::create_directories(directory);
  std::ofstream out(directory / file);
  out << contents;
  // Closing before the check brings out write errors that appear only when the buffer is flushed.
  out.close();
  EXPECT_TRUE(out) << "cannot write " << (directory / file);
  // Programs of every user read what it stands for.
  std::filesystem::permissions(directory / file, std::filesystem::perms(0644));
}

ChildProcess& NetworkNamespace::spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // `ip netns exec` and the program both exec in place, so the pid is the program's.
  children_.push_back(ChildProcess::start(command(argv), logPath));
  // A deque does not move its elements when it grows at the end, so references handed out earlier
  // stay valid.
  return children_.back();
}

// Gives -1 without running `work` when the namespace cannot be opened or entered, so `work` should
// keep -1 for failure. Descriptors belong to the whole process, so one that `work` returns stays
// usable after the thread has ended.
int NetworkNamespace::inside(const std::function<int()>& work) const {
  int result = -1;
  std::thread worker([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The thread never leaves; it ends instead, so the caller's namespace is untouched.
    if (setns(fd, CLONE_NEWNET) == 0) result = work();
    close(fd);
  });
  worker.join();
  return result;
}

int NetworkNamespace::openTun(const std::string& interface, bool packetInformation, bool virtioHeaders) const {
  int fd = inside([&] {
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) return -1;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    request.ifr_flags =
        static_cast<short>(IFF_TUN | (packetInformation ? 0 : IFF_NO_PI) | (virtioHeaders ? IFF_VNET_HDR : 0));
    // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated.
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun, TUNSETIFF, &request) != 0) {
      close(tun);
      return -1;
    }
    return tun;
  });
  // The device lives only as long as its descriptor is open, so it is brought up while `fd` is
  // held. The caller must close it.
  if (fd >= 0) mustRun({"ip", "link", "set", interface, "up"});
  return fd;
}

}  // namespace engine::testing
