#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace engine::testing {

// Why network tests cannot run here (not root, no /dev/net/tun, no `ip`), or
// nothing when they can.
std::optional<std::string> netnsUnavailableReason();

// Runs a program (no shell) and waits; returns its exit status, -1 when it could not
// start. Standard output is captured into `output` when given.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// A process started in the background, ended by its pid (SIGTERM, then SIGKILL).
class ChildProcess {
 public:
  ChildProcess() = default;
  // The process group a child joins. One that a test stops (SIGSTOP) needs a group of its
  // own: the kernel hangs up (SIGHUP) the stopped processes of a group that becomes
  // orphaned, as the test's own does when whatever started the test ends before it.
  enum class Group { test, own };
  // stdout and stderr go to /dev/null unless a log path is given.
  static ChildProcess start(const std::vector<std::string>& argv, const std::string& logPath = {},
                            Group group = Group::test);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();
  void stop();
  // How the process ended (waitpid's status) once running() has seen it end; none before,
  // and none when stop() ended it.
  std::optional<int> ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

// Waits until `ready` holds, asking again every 10 ms for as long as `process` runs;
// false when it ended first. A peer's start has no time limit here: how long it takes
// depends on the machine's load, and one that never gets ready is a hang that the
// test's own time-out ends.
bool waitUntilReady(ChildProcess& process, const std::function<bool()>& ready);

// Asks every 20 ms until `holds`; the limit only ends a test that would otherwise hang.
bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit = std::chrono::seconds(60));

// A network namespace named with this test process's world prefix, removed on destruction with
// everything started in it through spawn().
class NetworkNamespace {
 public:
  explicit NetworkNamespace(const std::string& label);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }
  // A name unique to this process for an interface (at most 15 characters).
  static std::string interfaceName(const std::string& label);

  // `ip netns exec <name> argv...`
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
  // Runs command(argv); returns the exit status.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // Same, failing the current test when the status is not 0.
  void mustRun(const std::vector<std::string>& argv) const;
  // What programs started through command() from now on see as /etc/<file>: `ip netns
  // exec` binds the namespace's own copy over it. Removed with the namespace.
  void placeEtcFile(const std::string& file, const std::string& contents) const;
  // The reference stays valid for the namespace's lifetime.
  ChildProcess& spawn(const std::vector<std::string>& argv, const std::string& logPath = {});

  // Runs `work` on a thread that has entered the namespace, so that sockets and TUN
  // devices it creates belong there; returns its result.
  int inside(const std::function<int()>& work) const;
  // A TUN device created in the namespace, up, with raw IP framing (IFF_NO_PI)
  // unless packetInformation, and each packet behind a virtio header with
  // virtioHeaders (IFF_VNET_HDR); returns its descriptor or -1.
  int openTun(const std::string& interface, bool packetInformation = false, bool virtioHeaders = false) const;

 private:
  std::string name_;
  std::deque<ChildProcess> children_;
};

}  // namespace engine::testing
