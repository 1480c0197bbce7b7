// The tunnel service as its own process in a network namespace, driven through the
// application's connection, with a wireguard-go host in a second namespace.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <future>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/ProviderConfiguration.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"
#include "TovelMac/SystemTunnelClient/ServiceConnection/TunnelServiceConnection.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"
#include "TovelPlatform/UtunRouteCheck.h"
#include "TovelTunnelProvider/ProviderEngine.h"
#include "TovelTunnelProvider/ServiceListener.h"
#include "TovelTunnelProvider/TunnelInterface.h"
#include "TovelTunnelProvider/TunnelService.h"
#include "TovelTunnelProvider/testing/InProcessAccountLookup.h"
#include "TovelTunnelProvider/testing/ProcessAsUser.h"
#include "TovelTunnelProvider/testing/ServiceRequests.h"
#include "TovelTunnelProvider/testing/ServiceTestProfile.h"
#include "common/Base64.h"
#include "common/SecureRandom.h"
#include "common/X25519.h"
#include "host/internal/common/AtExit.h"
#include "host/internal/traversal/testing/LanLink.h"
#include "host/internal/wireguard/Messages.h"
#include "host/internal/wireguard/testing/CoreHarness.h"
#include "host/testing/IperfReport.h"
#include "host/testing/Netns.h"
#include "host/testing/WireGuardGo.h"
#include "TovelCore/testing/TestWorld.h"
#include "common/DescriptorPassing.h"
#include "common/ProcessDescriptor.h"
#include "common/SanitizerBuild.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using engine::testing::NetworkNamespace;
using testsupport::asUser;
using testsupport::exitOf;
using testsupport::exitStatusOf;
using testsupport::refusalCode;
using testsupport::request;
using testsupport::startAsUser;

constexpr const char* hostLanAddress = "10.241.0.2";
constexpr const char* hostTunnelAddress = "10.242.0.2";
constexpr const char* clientTunnelAddress = "10.242.0.1";
constexpr uid_t nobody = 65534;
constexpr uid_t anotherUser = 65533;
// Uids without accounts, for callers outside the service's group and for members.
constexpr uid_t outsiders = 61000;
constexpr uid_t members = 62000;
// The first of the uids that the namespaces of the tests take, as /etc/subuid gives out.
constexpr uid_t subordinates = 300000;
// The group the service lets start tunnels, given by number: no account is needed.
constexpr gid_t startGroup = 64123;
// The system account of the service's accounts process, as the install makes it, where
// the tests put one in place: no home, no login, a group of its own.
constexpr const char* accountsAccount = "halcyra-tovel-accounts";
constexpr uid_t accountsUid = 64125;
constexpr gid_t accountsGid = 64126;

const halcyra::Uuid profileID = *halcyra::Uuid::parse("7E3A4C1B-2D5F-4E6A-9B8C-0D1E2F3A4B5C");
const halcyra::Uuid attempt = *halcyra::Uuid::parse("1A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8D");

TunnelServiceConnection::Options at(const std::string& path) {
  TunnelServiceConnection::Options options;
  options.socketPath = path;
  return options;
}

// The service has closed the connection: an end, or a reset where bytes it had not read
// were left.
bool closedByService(int socket) {
  char byte = 0;
  const auto got = ::recv(socket, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// A Uid or Gid line of /proc status with one id throughout: real, effective, saved and
// file system.
std::string idsLine(unsigned id) {
  const auto one = std::to_string(id);
  return one + "\t" + one + "\t" + one + "\t" + one;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TunnelServiceNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
    if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0) GTEST_SKIP() << "needs wireguard-go and wg";
    client_ = std::make_unique<NetworkNamespace>("tsc");
    host_ = std::make_unique<NetworkNamespace>("tsh");
    engine::testing::joinLan(*client_, *host_, "en", "10.241.0");
    startHost();

    // Reachable by every user: the socket's own mode decides who gets in.
    directory_ = (tovel::testsupport::testWorldDirectory() / "tunnel-service").string();
    ::mkdir(directory_.c_str(), 0755);
    ::chmod(directory_.c_str(), 0755);
    socketPath_ = directory_ + "/tunneld.sock";
    logPath_ = directory_ + "/tunneld.log";
    startService();
  }

  void startService() {
    service_ = &client_->spawn(
        {TOVEL_TUNNELD_PATH, "--socket", socketPath_, "--group", std::to_string(startGroup)}, logPath_);
    // Its socket listens before it has started the process that tells accounts apart; it
    // serves once that one is ready.
    connection_ = std::make_unique<TunnelServiceConnection>(at(socketPath_));
    ASSERT_TRUE(engine::testing::waitUntilReady(*service_, [&] {
      try {
        return !connection_->hello(5s).identifier.empty();
      } catch (const PlatformError&) {
        return false;
      }
    })) << readFile(logPath_);
  }

  void killService() {
    connection_.reset();
    ::kill(service_->pid(), SIGKILL);
    service_->stop();
  }

  // Starts the service anew on this computer's accounts, with the accounts process's
  // account put in place or taken away, whatever this computer has.
  void restartServiceWithAccountsAccount(bool inPlace) {
    killService();
    for (const std::string file : {"passwd", "group"}) {
      std::istringstream lines(readFile("/etc/" + file));
      std::string kept;
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(std::string(accountsAccount) + ":")) kept += line + "\n";
      }
      if (inPlace) {
        kept += std::string(accountsAccount) +
                (file == "passwd" ? ":x:" + std::to_string(accountsUid) + ":" + std::to_string(accountsGid) +
                                        "::/nonexistent:/usr/sbin/nologin\n"
                                  : ":x:" + std::to_string(accountsGid) + ":\n");
      }
      client_->placeEtcFile(file, kept);
    }
    startService();
  }

  void TearDown() override {
    connection_.reset();
    client_.reset();
    host_.reset();
    if (!wg_.empty()) ::unlink(("/var/run/wireguard/" + wg_ + ".sock").c_str());
    if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  void startHost() {
    hostKey_ = halcyra::secureRandomBytes(32);
    wg_ = NetworkNamespace::interfaceName("wg");
    ASSERT_TRUE(engine::testing::startWireGuardGo(*host_, wg_));
    keyFile_ = tovel::testsupport::writeTestWorldSecretFile(wg_ + ".key", halcyra::base64Encode(hostKey_) + "\n").string();
    host_->mustRun({"wg", "set", wg_, "listen-port", "51820", "private-key", keyFile_, "peer",
                    device_.pairing.devicePublicKey.base64(), "allowed-ips", std::string(clientTunnelAddress) + "/32"});
    host_->mustRun({"ip", "addr", "add", std::string(hostTunnelAddress) + "/24", "dev", wg_});
    host_->mustRun({"ip", "link", "set", wg_, "up"});
  }

  TunnelProfile profile(const halcyra::Uuid& attemptID = attempt) const {
    const auto hostPublic = halcyra::x25519::publicKey(hostKey_);
    testsupport::TestTunnelHost host{PublicKey(halcyra::base64Encode(*hostPublic)), hostLanAddress, 51820,
                                     hostTunnelAddress, clientTunnelAddress};
    return testsupport::hostTunnelProfile(device_, host, attemptID);
  }

  void start(const TunnelProfile& tunnelProfile) {
    connection_->start(profileID, testsupport::providerConfigurationFor(tunnelProfile),
                       testsupport::startOptionsFor(tunnelProfile), 5s);
  }

  std::optional<halcyra::Bytes> message(const nlohmann::json& body) {
    auto reply = std::make_shared<std::promise<std::optional<halcyra::Bytes>>>();
    connection_->sendMessage(profileID, encodeJsonBytes(body),
                             [reply](std::optional<halcyra::Bytes> data) { reply->set_value(std::move(data)); });
    return reply->get_future().get();
  }

  nlohmann::json messageObject(const nlohmann::json& body) {
    const auto data = message(body);
    if (!data) return nullptr;
    return nlohmann::json::parse(data->begin(), data->end());
  }

  // Hands the key over as the application does: challenge, offer, sealed envelope.
  nlohmann::json handOverKey(const TunnelProfile& tunnelProfile) {
    std::optional<halcyra::Bytes> offer;
    EXPECT_TRUE(engine::testing::eventually([&] {
      offer = message({{"command", "key-challenge"}, {"binding", TunnelKeyHandoff::binding(tunnelProfile)}});
      return offer.has_value();
    }));
    if (!offer) return nullptr;
    const auto envelope = TunnelKeyHandoff::seal(device_.privateKey.bytes(), tunnelProfile, *offer);
    return messageObject({{"command", "key-envelope"}, {"envelope", halcyra::base64Encode(envelope)}});
  }

  bool statusIs(VpnStatus status, std::chrono::seconds limit = 30s) {
    return engine::testing::eventually([&] { return connection_->status(profileID) == status; }, limit);
  }

  int leftovers() const {
    return client_->inside([] {
      return platform::utunHasAddressOrRoute(hostTunnelAddress, clientTunnelAddress, "utun");
    });
  }

  std::string links() const {
    std::string output;
    client_->run({"ip", "-o", "link", "show"}, &output);
    return output;
  }

  // Starts `work(inner)` for each uid 0..count-1 of a user namespace that `owner` (with
  // the groups) creates, its uids mapped to base.., as newuidmap maps a subordinate range
  // of /etc/subuid: all at once, or one after another. Root writes the map, so no range
  // of the computer's own has to be given out. The namespace's first process ends once
  // all of them have, with the exit status of the last that failed, 0 when none did.
  static pid_t startInUserNamespace(uid_t owner, const std::vector<gid_t>& groups, uid_t base, int count,
                                    bool together, const std::function<int(int)>& work) {
    int created[2];
    int mapped[2];
    if (::pipe(created) != 0 || ::pipe(mapped) != 0) return -1;
    const pid_t first = ::fork();
    if (first == 0) {
      ::close(created[0]);
      ::close(mapped[1]);
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(owner, owner, owner) != 0 ||
          ::setresuid(owner, owner, owner) != 0 || ::unshare(CLONE_NEWUSER) != 0) {
        ::_exit(90);
      }
      char byte = 'u';
      if (::write(created[1], &byte, 1) != 1 || ::read(mapped[0], &byte, 1) != 1) ::_exit(91);
      const auto run = [&](int inner) {
        const pid_t child = ::fork();
        if (child == 0) {
          if (::setresuid(inner, inner, inner) != 0) ::_exit(92);
          // Set after the change of uid, which clears it: none outlives the namespace's first.
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          if (::getppid() == 1) ::_exit(93);
          ::_exit(exitOf([&] { return work(inner); }));
        }
        return child;
      };
      int worst = 0;
      std::vector<pid_t> children;
      for (int inner = 0; inner < count; ++inner) {
        const pid_t child = run(inner);
        if (together) {
          children.push_back(child);
        } else if (const int status = exitStatusOf(child); status != 0) {
          worst = status;
        }
      }
      for (const pid_t child : children) {
        if (const int status = exitStatusOf(child); status != 0) worst = status;
      }
      ::_exit(worst);
    }
    ::close(created[1]);
    ::close(mapped[0]);
    char byte = 0;
    const std::string map = "0 " + std::to_string(base) + " " + std::to_string(count) + "\n";
    if (first > 0 && ::read(created[0], &byte, 1) == 1) {
      std::ofstream("/proc/" + std::to_string(first) + "/uid_map") << map;
      byte = 'm';
      [[maybe_unused]] const auto written = ::write(mapped[1], &byte, 1);
    }
    ::close(created[0]);
    ::close(mapped[1]);
    return first;
  }

  // Processes that each open connections to the service, every one answered, until the
  // socket or the service turns one away, and hold them until released.
  class ConnectionHolders {
   public:
    struct Held {
      int connections = 0;
      // The refused connect's errno; 0 when the service turned the last one away.
      int error = 0;
      // The code of the service's refusal; 0 when it said none.
      std::int64_t refusal = 0;
    };

    explicit ConnectionHolders(std::string path) : path_(std::move(path)) {
      EXPECT_EQ(::pipe2(report_, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(release_, O_CLOEXEC), 0);
    }
    ~ConnectionHolders() { release(); }

    // Run in each holding process.
    int hold() const {
      std::vector<halcyra::FileDescriptor> sockets;
      Held held;
      while (sockets.size() < 200) {
        auto socket = connectUnixSocket(path_);
        if (!socket) {
          held.error = errno;
          break;
        }
        const auto answer = request(socket.get(), {{"id", 1}, {"command", "hello"}});
        if (!answer.contains("reply")) {
          held.refusal = refusalCode(answer);
          break;
        }
        sockets.push_back(std::move(socket));
      }
      held.connections = static_cast<int>(sockets.size());
      if (::write(report_[1], &held, sizeof held) != sizeof held) return 10;
      char byte = 0;
      [[maybe_unused]] const auto got = ::read(release_[0], &byte, 1);
      return 0;
    }
    // The start of a process that will hold; its end is waited for on release.
    void holding(pid_t process) { processes_.push_back(process); }
    // What the next `count` holders hold, in the order they report.
    std::vector<Held> reports(int count) {
      std::vector<Held> all(count);
      for (auto& held : all) {
        if (::read(report_[0], &held, sizeof held) != sizeof held) ADD_FAILURE() << "a holder did not report";
        ++reported_;
      }
      return all;
    }
    // One byte to each holder that reported: the pipe's end would not come while the
    // processes between them and the test still hold it open.
    void release() {
      if (release_[1] < 0) return;
      const std::string bytes(reported_, 'r');
      EXPECT_EQ(::write(release_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(release_[1]);
      release_[1] = -1;
      for (const pid_t process : processes_) EXPECT_EQ(exitStatusOf(process), 0);
      ::close(report_[0]);
      ::close(report_[1]);
      ::close(release_[0]);
    }

   private:
    std::string path_;
    int report_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    std::vector<pid_t> processes_;
    int reported_ = 0;
  };

  // The service's resident size in kilobytes.
  long residentKilobytes() const {
    const auto status = readFile("/proc/" + std::to_string(service_->pid()) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }

  // The service's process that tells callers' accounts apart: its child.
  pid_t accountsProcess() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto status = readFile(entry.path() / "status");
      if (status.find("\nPPid:\t" + std::to_string(service_->pid()) + "\n") != std::string::npos) {
        return static_cast<pid_t>(std::stol(name));
      }
    }
    return -1;
  }

  // One line of a process's /proc status, its value as the kernel writes it.
  static std::string statusLine(pid_t process, const std::string& key) {
    const auto status = readFile("/proc/" + std::to_string(process) + "/status");
    const auto at = status.find("\n" + key + ":\t");
    if (at == std::string::npos) return {};
    const auto begin = at + key.size() + 3;
    return status.substr(begin, status.find('\n', begin) - begin);
  }

  // Waits for the service's end; how it ended (waitpid's status), and how long after `since`.
  std::optional<std::pair<int, std::chrono::milliseconds>> serviceEnd(std::chrono::steady_clock::time_point since,
                                                                      std::chrono::seconds limit = 10s) {
    if (!engine::testing::eventually([&] { return !service_->running(); }, limit)) return std::nullopt;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    return std::pair(service_->ended().value_or(-1), took);
  }

  nlohmann::json startFrame(const halcyra::Uuid& id, const TunnelProfile& tunnelProfile) const {
    return {{"id", 1},
            {"command", "start"},
            {"profileID", id.upperText()},
            {"providerConfiguration", providerConfigurationToJson(testsupport::providerConfigurationFor(tunnelProfile))},
            {"options", providerConfigurationToJson(testsupport::startOptionsFor(tunnelProfile))}};
  }

  static nlohmann::json messageFrame(const halcyra::Uuid& id, const nlohmann::json& body) {
    return {{"id", 2},
            {"command", "message"},
            {"profileID", id.upperText()},
            {"body", halcyra::base64Encode(encodeJsonBytes(body))}};
  }

  // The service's listening socket, by its number in the service.
  int listeningDescriptor() const {
    const auto pid = std::to_string(service_->pid());
    std::istringstream table(readFile("/proc/" + pid + "/net/unix"));
    std::string inode;
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string slot, references, protocol, flags, type, state, number, path;
      fields >> slot >> references >> protocol >> flags >> type >> state >> number >> path;
      if (path == socketPath_ && flags == "00010000") inode = number;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error).string() == "socket:[" + inode + "]") {
        return std::stoi(entry.path().filename().string());
      }
    }
    return -1;
  }

  // The sockets the service holds open, by their inodes.
  std::set<std::string> serviceSockets() const {
    std::set<std::string> sockets;
    const std::string fds = "/proc/" + std::to_string(service_->pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.starts_with("socket:")) sockets.insert(target);
    }
    return sockets;
  }

  // A member whose thread-group leader holds every supplementary group the kernel allows
  // (65536), as he may give it in a user namespace of his own, while `threads` other
  // threads, which keep the service's group, each say hello `hellos` times at once. Ends
  // with 0 once all of them had their answer or the service's refusal or end; 90 and
  // above when the ids could not be taken.
  static pid_t startGroupFlood(const std::string& path, uid_t uid, int threads, int hellos) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::_exit(exitOf([&] {
      const gid_t group = startGroup;
      if (::setgroups(1, &group) != 0) return 90;
      std::atomic<int> ready = 0;
      std::atomic<bool> go = false;
      std::atomic<bool> failed = false;
      std::vector<std::thread> callers;
      for (int i = 0; i < threads; ++i) {
        callers.emplace_back([&] {
          // Each thread's own ids, by the system call: glibc's would change every thread's.
          if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            failed = true;
          }
          ++ready;
          ready.notify_all();
          go.wait(false);
          for (int n = 0; n < hellos && !failed; ++n) {
            auto socket = connectUnixSocket(path);
            if (socket) request(socket.get(), {{"id", 1}, {"command", "hello"}});
          }
        });
      }
      for (int seen = ready; seen < threads; seen = ready) ready.wait(seen);
      std::vector<gid_t> groups(65536);
      std::iota(groups.begin(), groups.end(), 200000);
      if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
          ::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        failed = true;
      }
      go = true;
      go.notify_all();
      for (auto& caller : callers) caller.join();
      return failed ? 91 : 0;
    }));
  }

  // Processes that spin on the CPU given until killed.
  static std::vector<pid_t> startBusyLoops(int count, int cpu) {
    std::vector<pid_t> loops;
    for (int i = 0; i < count; ++i) {
      const pid_t loop = ::fork();
      if (loop == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        pinTo(0, cpu);
        for (;;) {
          // Not a loop the compiler may take as ending.
          asm volatile("" ::: "memory");
        }
      }
      loops.push_back(loop);
    }
    return loops;
  }

  static void pinTo(pid_t thread, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(thread, sizeof one, &one);
  }

  // Every thread of the process, on the one CPU.
  static void pinProcessTo(pid_t process, int cpu) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task")) {
      pinTo(static_cast<pid_t>(std::stol(task.path().filename().string())), cpu);
    }
  }

  // How long a hello over a fresh connection took, as the uid given with the service's
  // group (root's own when 0); none when it was not answered.
  std::optional<std::chrono::microseconds> timedHello(uid_t uid = 0) const {
    const std::string path = socketPath_;
    const auto hello = [path]() -> std::optional<std::chrono::microseconds> {
      const auto began = std::chrono::steady_clock::now();
      auto socket = connectUnixSocket(path);
      if (!socket) return std::nullopt;
      if (!request(socket.get(), {{"id", 1}, {"command", "hello"}}).contains("reply")) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    };
    if (uid == 0) return hello();
    int took[2];
    if (::pipe2(took, O_CLOEXEC) != 0) return std::nullopt;
    const int outcome = asUser(uid, {startGroup}, [&] {
      const auto measured = hello();
      const std::int64_t micros = measured ? measured->count() : -1;
      return ::write(took[1], &micros, sizeof micros) == sizeof micros ? 0 : 10;
    });
    std::int64_t micros = -1;
    if (outcome != 0 || ::read(took[0], &micros, sizeof micros) != sizeof micros) micros = -1;
    ::close(took[0]);
    ::close(took[1]);
    if (micros < 0) return std::nullopt;
    return std::chrono::microseconds(micros);
  }

  // A connection of root's that watches every tunnel's status; none when it is not answered.
  static halcyra::FileDescriptor watching(const std::string& path) {
    auto socket = connectUnixSocket(path);
    if (!socket) return {};
    writeServiceFrame(socket.get(), {{"id", 1}, {"command", "watch"}});
    if (!readServiceFrame(socket.get(), std::nullopt, std::chrono::steady_clock::now() + 5s)) return {};
    return socket;
  }

  // The last status told to a watcher before the service ended his connection.
  static VpnStatus lastStatusBeforeTheEnd(int watcher) {
    auto last = VpnStatus::invalid;
    try {
      while (const auto frame = readServiceFrame(watcher, std::nullopt, std::chrono::steady_clock::now() + 10s)) {
        if (frame->value("event", "") == "status") last = static_cast<VpnStatus>((*frame)["status"].get<std::int64_t>());
      }
    } catch (const ServiceFrameError&) {
      ADD_FAILURE() << "the watcher's connection ended without an end of its own";
    }
    return last;
  }

  // Brings the tunnel up through the service, as the application does.
  void connectTunnel() {
    const auto tunnelProfile = profile();
    start(tunnelProfile);
    ASSERT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
    ASSERT_TRUE(statusIs(VpnStatus::connected));
  }

  bool tunnelCarries() const {
    return client_->run({"ping", "-c", "1", "-W", "2", hostTunnelAddress}) == 0;
  }

  testsupport::HandoffTestDevice device_{1};
  halcyra::Bytes hostKey_;
  std::unique_ptr<NetworkNamespace> client_;
  std::unique_ptr<NetworkNamespace> host_;
  std::string wg_;
  std::string keyFile_;
  std::string directory_;
  std::string socketPath_;
  std::string logPath_;
  engine::testing::ChildProcess* service_ = nullptr;
  std::unique_ptr<TunnelServiceConnection> connection_;
};

TEST_F(TunnelServiceNamespaceTest, ConnectsCarriesTrafficAndStopsWithoutLeavingAnything) {
  const auto hello = connection_->hello(5s);
  EXPECT_EQ(hello.identifier, "com.halcyra.tovel.tunnel");
  EXPECT_TRUE(hello.enabled);

  const auto tunnelProfile = profile();
  start(tunnelProfile);
  EXPECT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
  ASSERT_TRUE(statusIs(VpnStatus::connected)) << readFile(logPath_);

  const auto state = messageObject({{"command", "state"}});
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["version"], 2);
  EXPECT_EQ(state["siteID"], tunnelProfile.site().trust.siteID.upperText());
  EXPECT_EQ(state["attempt"], attempt.upperText());
  EXPECT_EQ(state["deviceID"], tunnelProfile.site().deviceID.upperText());
  EXPECT_EQ(state["memberID"], tunnelProfile.site().memberID->upperText());
  EXPECT_EQ(state["hostPublicKey"], tunnelProfile.site().configuration.hostPublicKey.base64());
  EXPECT_EQ(state["transportState"], "udp");

  EXPECT_NE(links().find("utun"), std::string::npos);
  std::string routes;
  client_->run({"ip", "route", "show", "table", "main"}, &routes);
  EXPECT_NE(routes.find(std::string(hostTunnelAddress) + " dev utun"), std::string::npos) << routes;
  EXPECT_TRUE(engine::testing::eventually(
      [&] { return client_->run({"ping", "-c", "1", "-W", "1", hostTunnelAddress}) == 0; }));
  const auto counted = messageObject({{"command", "state"}});
  EXPECT_GT(counted["receivedBytes"].get<std::int64_t>(), 0);
  EXPECT_GT(counted["handshake"].get<std::int64_t>(), 0);

  connection_->stop(profileID, 5s);
  ASSERT_TRUE(statusIs(VpnStatus::disconnected));
  EXPECT_EQ(leftovers(), 0);
  EXPECT_EQ(links().find("utun"), std::string::npos) << links();
  const auto report = messageObject({{"command", "diagnostics"}});
  EXPECT_EQ(report["stage"], "stopped");
  EXPECT_EQ(report["engineStopped"], true);
  EXPECT_EQ(report["routesCleared"], false);
  EXPECT_EQ(report["attempt"], attempt.upperText());
  EXPECT_EQ(messageObject({{"command", "acknowledge-stop"}, {"attempt", attempt.upperText()}}),
            nlohmann::json({{"accepted", true}}));
  EXPECT_EQ(messageObject({{"command", "diagnostics"}})["routesCleared"], true);
  EXPECT_EQ(connection_->lastDisconnectError(profileID, 5s), nullptr);

  // The same process takes the next tunnel once the last one is confirmed gone.
  start(tunnelProfile);
  EXPECT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
  EXPECT_TRUE(statusIs(VpnStatus::connected));
  const auto status = readFile("/proc/" + std::to_string(service_->pid()) + "/status");
  const auto peak = status.find("VmHWM:");
  if (peak != std::string::npos) std::cout << "service " << status.substr(peak, status.find('\n', peak) - peak) << "\n";
}

// A measurement, not a check (run by tools/bench): the service's peak resident size while
// four TCP streams of iperf3 run through its tunnel for five seconds.
TEST_F(TunnelServiceNamespaceTest, DISABLED_PeakResidentSizeDuringATransfer) {
  if (engine::testing::runProgram({"iperf3", "--version"}) != 0) GTEST_SKIP() << "needs iperf3";
  const auto tunnelProfile = profile();
  start(tunnelProfile);
  ASSERT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
  ASSERT_TRUE(statusIs(VpnStatus::connected));
  // iperf3 exits 0 when its server refused the connection: only a report with totals
  // counts as a try that reached the server.
  const auto transferred = [&](const char* seconds, std::string& report) {
    report.clear();
    return client_->run({"iperf3", "-c", hostTunnelAddress, "-t", seconds, "-P", "4", "-J"}, &report) == 0 &&
           engine::testing::finishedTransfer(report);
  };
  std::string report;
  auto& server = host_->spawn({"iperf3", "-s", "-1", "-B", hostTunnelAddress});
  ASSERT_TRUE(engine::testing::waitUntilReady(server, [&] { return transferred("1", report); }));
  auto& again = host_->spawn({"iperf3", "-s", "-1", "-B", hostTunnelAddress});
  ASSERT_TRUE(engine::testing::waitUntilReady(again, [&] { return transferred("5", report); })) << report;
  const auto transfer = *engine::testing::finishedTransfer(report);
  const auto status = readFile("/proc/" + std::to_string(service_->pid()) + "/status");
  const auto peak = status.find("VmHWM:");
  std::cout << "throughput " << transfer.receivedBitsPerSecond / 1e9
            << " Gbit/s; service " << status.substr(peak, status.find('\n', peak) - peak) << "\n";
}

// A measurement, not a check (run by tools/bench): the service's resident size while
// bursts of handshake initiations reach its tunnel: valid ones from the host's key (a
// fresh ephemeral and sender index each), ones from keys it does not know, and, once it
// answers with cookies, ones that carry the cookie and so meet the per-source rate
// limit. The same rounds again show whether anything is kept per initiation.
TEST_F(TunnelServiceNamespaceTest, DISABLED_PeakResidentSizeUnderABurstOfHandshakes) {
  namespace wg = engine::wireguard;
  using wg::testing::CoreNode;
  const auto tunnelProfile = profile();
  start(tunnelProfile);
  ASSERT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
  ASSERT_TRUE(statusIs(VpnStatus::connected));
  // Where the host's peer sees the service's port.
  std::string endpoint;
  ASSERT_TRUE(engine::testing::eventually([&] {
    std::string shown;
    host_->run({"wg", "show", wg_, "endpoints"}, &shown);
    const auto tab = shown.find('\t');
    if (tab == std::string::npos) return false;
    endpoint = shown.substr(tab + 1, shown.find_first_of("\r\n", tab) - tab - 1);
    return endpoint.find(':') != std::string::npos;
  }));
  const auto to = wg::Endpoint::parse(endpoint);
  ASSERT_TRUE(to.has_value()) << endpoint;
  const std::string port = endpoint.substr(endpoint.rfind(':') + 1);

  const auto devicePublic = *halcyra::x25519::publicKey(device_.privateKey.bytes());
  wg::PublicKey serviceKey{};
  std::copy(devicePublic.begin(), devicePublic.end(), serviceKey.begin());
  const std::string peerLines = "public_key=" + halcyra::lowerHex(devicePublic) + "\nendpoint=" + endpoint +
                                "\nallowed_ip=" + clientTunnelAddress + "/32\n";
  const auto packet = wg::testing::ipv4Packet(hostTunnelAddress, clientTunnelAddress, "x");
  // The host's own key on a core of ours: its initiations are valid ones. A fresh one
  // each round holds no cookie yet; the clock moves on past the timestamps' resolution
  // per initiation.
  std::optional<CoreNode> impostor;
  double clock = 0;
  const auto valid = [&](int count) {
    std::vector<halcyra::Bytes> messages;
    for (int i = 0; i < count; ++i) {
      messages.push_back(wg::testing::freshInitiation(*impostor, serviceKey, wg::testing::at(clock += 0.025), packet));
    }
    return messages;
  };
  const auto strangers = [&](int count) {
    std::vector<halcyra::Bytes> messages;
    for (int i = 0; i < count; ++i) {
      CoreNode stranger(endpoint);
      stranger.set("private_key=" + stranger.privateHex() + "\n" + peerLines, wg::testing::at(0));
      stranger.core.setUp(true, wg::testing::at(0), stranger.out);
      messages.push_back(wg::testing::freshInitiation(stranger, serviceKey, wg::testing::at(1), packet));
    }
    return messages;
  };

  const int sender = host_->inside([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    const auto length = to->toSockaddr(address);
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? fd : -1;
  });
  ASSERT_GE(sender, 0);
  // The service's answers, by kind; the cookie replies are kept for the impostor.
  std::mutex repliesMutex;
  std::vector<halcyra::Bytes> cookieReplies;
  std::atomic<int> responses{0};
  std::atomic<int> cookies{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint8_t buffer[2048];
    while (!done) {
      pollfd waiter{sender, POLLIN, 0};
      if (::poll(&waiter, 1, 100) <= 0) continue;
      const auto got = ::recv(sender, buffer, sizeof buffer, 0);
      if (got == wg::message::responseSize && buffer[0] == 2) ++responses;
      if (got == wg::message::cookieReplySize && buffer[0] == 3) {
        ++cookies;
        std::lock_guard lock(repliesMutex);
        cookieReplies.emplace_back(buffer, buffer + got);
      }
    }
  });
  const engine::common::AtExit stopReading([&] {
    done = true;
    reader.join();
    ::close(sender);
  });
  const auto send = [&](const std::vector<halcyra::Bytes>& messages) {
    for (const auto& message : messages) ::send(sender, message.data(), message.size(), 0);
  };
  // Every datagram sent has been taken from the service's sockets.
  const auto drained = [&] {
    std::string sockets;
    client_->run({"ss", "-Hun", "sport = :" + port}, &sockets);
    std::istringstream lines(sockets);
    std::string state;
    long long queued = 0, total = 0;
    while (lines >> state >> queued) {
      total += queued;
      lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return total == 0;
  };
  const auto memory = [&] {
    const auto status = readFile("/proc/" + std::to_string(service_->pid()) + "/status");
    const auto field = [&](const char* name) {
      const auto at = status.find(name);
      return at == std::string::npos ? std::string("?")
                                     : status.substr(at, status.find('\n', at) - at);
    };
    return field("VmHWM:") + ", " + field("VmRSS:");
  };
  std::cout << "before the bursts: " << memory() << "\n";
  constexpr int perKind = 3000;
  constexpr int paceCount = 50;
  for (int round = 1; round <= 3; ++round) {
    impostor.emplace(endpoint);
    ASSERT_TRUE(impostor->set("private_key=" + halcyra::lowerHex(hostKey_) + "\n" + peerLines, wg::testing::at(clock)));
    impostor->core.setUp(true, wg::testing::at(clock), impostor->out);
    // Paced below the per-peer flood guard (one in 50 ms) and the load threshold: each
    // is taken, answered and makes a session of its own.
    const auto paced = valid(paceCount);
    for (const auto& message : paced) {
      std::this_thread::sleep_for(60ms);
      ::send(sender, message.data(), message.size(), 0);
    }
    const auto fromHost = valid(perKind);
    const auto fromStrangers = strangers(perKind);
    send(fromHost);
    send(fromStrangers);
    // One more initiation, answered with a cookie now that the service is under load;
    // the impostor's next ones carry it.
    {
      std::lock_guard lock(repliesMutex);
      cookieReplies.clear();
    }
    const auto last = valid(1);
    send(last);
    halcyra::Bytes cookie;
    ASSERT_TRUE(engine::testing::eventually([&] {
      std::lock_guard lock(repliesMutex);
      for (const auto& reply : cookieReplies) {
        if (std::equal(reply.begin() + 4, reply.begin() + 8, last[0].begin() + 4)) {
          cookie = reply;
          return true;
        }
      }
      return false;
    }));
    wg::testing::deliver(*impostor, wg::testing::at(clock), *to, cookie);
    const auto withCookie = valid(perKind);
    send(withCookie);
    ASSERT_TRUE(engine::testing::eventually(drained));
    std::cout << "round " << round << ": " << paceCount + 3 * perKind + 1 << " initiations, " << responses.exchange(0)
              << " responses, " << cookies.exchange(0) << " cookie replies; service " << memory() << "\n";
  }
}

// The application settles every saved profile before it connects, also those of a
// service that has since restarted and holds none.
TEST_F(TunnelServiceNamespaceTest, AProfileItDoesNotHoldIsReportedAtOnceAlsoAfterARestart) {
  const auto tunnelProfile = profile();
  start(tunnelProfile);
  ASSERT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
  ASSERT_TRUE(statusIs(VpnStatus::connected)) << readFile(logPath_);
  killService();
  startService();
  // The kernel takes the dead process's interface, with its address and route.
  ASSERT_TRUE(engine::testing::eventually([&] { return leftovers() == 0; }));

  const auto begun = std::chrono::steady_clock::now();
  const auto report = messageObject({{"command", "diagnostics"}});
  const int left = leftovers();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
  EXPECT_EQ(report, nlohmann::json({{"stage", "idle"}, {"routesCleared", true}, {"engineStopped", true}}));
  EXPECT_EQ(left, 0);
  std::cout << "settle of a profile the service does not hold (report and route check): " << took.count()
            << " us\n";

  // A tunnel interface that is not the service's own is reported as a leftover.
  const int stray = client_->openTun("utun77");
  ASSERT_GE(stray, 0);
  EXPECT_EQ(messageObject({{"command", "diagnostics"}})["routesCleared"], false);
  EXPECT_EQ(messageObject({{"command", "acknowledge-stop"}, {"attempt", attempt.upperText()}}),
            nlohmann::json({{"accepted", false}}));
  ::close(stray);

  // The fresh process takes the profile's next tunnel.
  start(tunnelProfile);
  EXPECT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
  EXPECT_TRUE(statusIs(VpnStatus::connected));
}

TEST_F(TunnelServiceNamespaceTest, AProfileThatFailsValidationStartsNothing) {
  auto json = profile().toJson();
  json["site"]["configuration"]["destination"] = "10.242.0.9";
  const ProviderConfiguration configuration{{"version", std::int64_t{3}},
                                            {"lifecycleVersion", std::int64_t{2}},
                                            {"profile", encodeJsonBytes(json)}};
  connection_->start(profileID, configuration, testsupport::startOptionsFor(profile()), 5s);
  ASSERT_TRUE(engine::testing::eventually([&] { return connection_->lastDisconnectError(profileID, 5s) != nullptr; }));
  EXPECT_EQ(connection_->status(profileID), VpnStatus::disconnected);
  EXPECT_EQ(connection_->lastDisconnectError(profileID, 5s)->domain(), "TovelCore.TovelError");
  EXPECT_EQ(links().find("utun"), std::string::npos);
  EXPECT_EQ(message({{"command", "key-challenge"}, {"binding", TunnelKeyHandoff::binding(profile())}}), std::nullopt);
}

TEST_F(TunnelServiceNamespaceTest, AnotherUserCannotStopMessageOrReadTheTunnel) {
  start(profile());
  ASSERT_TRUE(statusIs(VpnStatus::connecting));
  const std::string path = socketPath_;
  const int outcome = asUser(nobody, {startGroup}, [&] {
    auto socket = connectUnixSocket(path);
    if (!socket) return 10;
    const auto refused = [&](const nlohmann::json& request) {
      writeServiceFrame(socket.get(), request);
      const auto reply = readServiceFrame(socket.get());
      return reply && reply->contains("error") &&
             (*reply)["error"]["code"] == ServiceRefusal::permissionDenied;
    };
    const auto body = halcyra::base64Encode(encodeJsonBytes({{"command", "diagnostics"}}));
    if (!refused({{"id", 1}, {"command", "stop"}, {"profileID", profileID.upperText()}})) return 11;
    if (!refused({{"id", 2}, {"command", "message"}, {"profileID", profileID.upperText()}, {"body", body}})) return 12;
    // Nothing of another user's tunnel is pushed or listed.
    writeServiceFrame(socket.get(), {{"id", 3}, {"command", "watch"}});
    const auto watched = readServiceFrame(socket.get());
    if (!watched || (*watched)["reply"]["statuses"] != nlohmann::json::array()) return 13;
    return 0;
  });
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(connection_->status(profileID), VpnStatus::connecting);
}

TEST_F(TunnelServiceNamespaceTest, AFrameOverTheLimitClosesTheConnection) {
  auto socket = connectUnixSocket(socketPath_);
  ASSERT_TRUE(socket);
  const std::uint32_t length = 70 * 1024;
  std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  frame += std::string(length, ' ');
  ::send(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(closedByService(socket.get()));
  // The service itself goes on.
  EXPECT_EQ(connection_->hello(5s).identifier, "com.halcyra.tovel.tunnel");
}

// A socket that a process of another user listens on is no tunnel service: the key's
// hand-over does not begin there.
TEST_F(TunnelServiceNamespaceTest, TheApplicationSendsNoKeyMessageToAServiceOfAnotherUser) {
  const std::string impostorDirectory = directory_ + "/impostor";
  ASSERT_EQ(::mkdir(impostorDirectory.c_str(), 0700), 0);
  ASSERT_EQ(::chown(impostorDirectory.c_str(), nobody, nobody), 0);
  const std::string path = impostorDirectory + "/tunneld.sock";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t impostor = ::fork();
  if (impostor == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(90);
    }
    halcyra::FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 4) != 0) {
      ::_exit(91);
    }
    ::write(ready[1], "r", 1);
    halcyra::FileDescriptor peer(::accept(listening.get(), nullptr, nullptr));
    std::string commands;
    try {
      while (auto frame = readServiceFrame(peer.get())) commands += (*frame)["command"].get<std::string>() + " ";
    } catch (const std::exception&) {
    }
    ::write(report[1], commands.data(), commands.size());
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  {
    TunnelServiceConnection impostorConnection(at(path));
    EXPECT_FALSE(impostorConnection.serviceIsGenuine());
    const auto challenge = encodeJsonBytes({{"binding", TunnelKeyHandoff::binding(profile())}, {"command", "key-challenge"}});
    try {
      impostorConnection.sendMessage(profileID, challenge, [](std::optional<halcyra::Bytes>) {});
      ADD_FAILURE() << "a key message went to a service of another user";
    } catch (const TunnelHandoffFailure& failure) {
      EXPECT_EQ(failure.failure(), TunnelHandoffFailure::providerUnavailable);
    }
  }
  std::string commands;
  char buffer[256];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) commands.append(buffer, got);
  ::close(report[0]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(impostor, &status, 0);
  EXPECT_EQ(commands, "watch ");
}

// A tunnel changes every user's routes, so only root and the service's group start one;
// the socket is their door: nobody else gets a connection, from his own uid or from his
// subordinate ones, and so nobody else can crowd out those who may.
TEST_F(TunnelServiceNamespaceTest, AccountsOutsideTheGroupCannotConnectOrKeepAMemberFromStartingATunnel) {
  struct stat socketStatus {};
  ASSERT_EQ(::stat(socketPath_.c_str(), &socketStatus), 0);
  EXPECT_EQ(socketStatus.st_mode & 07777, 0660u);
  EXPECT_EQ(socketStatus.st_uid, 0u);
  EXPECT_EQ(socketStatus.st_gid, startGroup);

  ConnectionHolders holders(socketPath_);
  const auto hold = [&] { return holders.hold(); };
  for (const uid_t uid : {outsiders, outsiders + 1, outsiders + 2, outsiders + 3}) {
    holders.holding(startAsUser(uid, {}, hold));
  }
  // A fifth one's four subordinate uids, as `unshare --user` with newuidmap gives them.
  holders.holding(startInUserNamespace(outsiders + 4, {}, subordinates, 4, true, [&](int) { return hold(); }));
  const auto held = holders.reports(8);
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::cout << "holder " << i << " outside the group: " << held[i].connections << " connections, then "
              << std::strerror(held[i].error) << "\n";
    EXPECT_EQ(held[i].connections, 0);
    EXPECT_EQ(held[i].error, EACCES);
  }

  const std::string path = socketPath_;
  const auto frame = startFrame(profileID, profile());
  const int member = asUser(nobody, {startGroup}, [&] {
    auto socket = connectUnixSocket(path);
    if (!socket) return 10;
    const auto taken = request(socket.get(), frame);
    if (!taken.contains("reply")) return 11;
    const auto report = request(socket.get(), messageFrame(profileID, {{"command", "diagnostics"}}));
    if (report["reply"]["data"].is_null()) return 12;
    const auto data = halcyra::base64Decode(report["reply"]["data"].get<std::string>());
    return data && nlohmann::json::parse(data->begin(), data->end())["stage"] == "waitingForKey" ? 0 : 13;
  });
  EXPECT_EQ(member, 0);
}

// A member's processes in a user namespace keep the group, so his subordinate uids pass
// the door; they share his connections, and every member keeps a few that nobody else
// can take however full the rest is.
TEST_F(TunnelServiceNamespaceTest, MembersAndTheirSubordinateUidsCannotKeepAnotherMemberOut) {
  ConnectionHolders holders(socketPath_);
  const auto hold = [&] { return holders.hold(); };
  holders.holding(startInUserNamespace(members, {startGroup}, subordinates, 4, true, [&](int) { return hold(); }));
  const auto ofNamespace = holders.reports(4);
  int together = 0;
  for (const auto& held : ofNamespace) together += held.connections;
  std::cout << "one member's four subordinate uids: " << together << " connections together\n";
  EXPECT_GT(together, 0);
  EXPECT_LE(together, 8);
  // Each is told why it got no more.
  for (const auto& held : ofNamespace) EXPECT_EQ(held.refusal, ServiceRefusal::accountOverShare);

  for (uid_t uid = members + 1; uid <= members + 5; ++uid) {
    holders.holding(startAsUser(uid, {startGroup}, hold));
  }
  for (const auto& held : holders.reports(5)) {
    std::cout << "another member: " << held.connections << " connections, then refusal " << held.refusal << "\n";
    EXPECT_GE(held.connections, 2);
    EXPECT_TRUE(held.refusal == ServiceRefusal::accountOverShare || held.refusal == ServiceRefusal::serviceFull)
        << held.refusal;
  }

  const std::string path = socketPath_;
  const auto frame = startFrame(profileID, profile());
  EXPECT_EQ(asUser(members + 6, {startGroup}, [&] {
              auto socket = connectUnixSocket(path);
              if (!socket || !request(socket.get(), {{"id", 1}, {"command", "hello"}}).contains("reply")) return 10;
              return request(socket.get(), frame).contains("reply") ? 0 : 11;
            }),
            0);
  EXPECT_EQ(connection_->hello(5s).identifier, "com.halcyra.tovel.tunnel");
}

// A namespace that root made (a container's, say) makes none of its uids root here: all
// of them share one account of their own, bounded as any member's.
TEST_F(TunnelServiceNamespaceTest, CallersInANamespaceThatRootMadeShareOneBoundedAccount) {
  ConnectionHolders holders(socketPath_);
  const auto hold = [&] { return holders.hold(); };
  holders.holding(startInUserNamespace(0, {startGroup}, subordinates, 2, true, [&](int) { return hold(); }));
  int together = 0;
  for (const auto& held : holders.reports(2)) {
    together += held.connections;
    EXPECT_EQ(held.refusal, ServiceRefusal::accountOverShare);
  }
  std::cout << "two uids of a namespace that root made: " << together << " connections together\n";
  EXPECT_GT(together, 0);
  EXPECT_LE(together, 8);
  // Root itself is not held back by them.
  connection_ = std::make_unique<TunnelServiceConnection>(at(socketPath_));
  EXPECT_EQ(connection_->hello(5s).identifier, "com.halcyra.tovel.tunnel");
}

// The service is no use to anyone but root without the process that tells accounts
// apart: it ends at once when that one does, with a failure and a line in its log, so
// that a fresh pair takes over, and it does not wait for a caller to find out.
TEST_F(TunnelServiceNamespaceTest, AKilledAccountsProcessEndsTheServiceAtOnceWithAFailure) {
  const pid_t accounts = accountsProcess();
  ASSERT_GT(accounts, 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(accounts, SIGKILL), 0);
  const auto end = serviceEnd(killed);
  ASSERT_TRUE(end) << "the service runs on without its accounts process";
  std::cout << "the service ended " << end->second.count() << " ms after its accounts process was killed\n";
  EXPECT_LT(end->second, 2s);
  EXPECT_TRUE(WIFEXITED(end->first) && WEXITSTATUS(end->first) == 70) << end->first;
  EXPECT_NE(readFile(logPath_).find("halcyra-tovel-tunneld: the process that tells callers' accounts apart has "
                                    "ended; exiting"),
            std::string::npos)
      << readFile(logPath_);
}

// A stopped accounts process holds up nobody's hello for longer than one lookup's bound:
// root needs no lookup and is answered at once; a member's lookup that goes unanswered
// is refused in a frame, and the service, once its accounts process has answered nothing
// for long, ends rather than hang, and takes the stopped process with it.
TEST_F(TunnelServiceNamespaceTest, AStoppedAccountsProcessHoldsUpNoRootAndTheServiceEndsWithIt) {
  const pid_t accounts = accountsProcess();
  ASSERT_GT(accounts, 0);
  ASSERT_EQ(::kill(accounts, SIGSTOP), 0);
  ASSERT_TRUE(engine::testing::eventually([&] { return statusLine(accounts, "State").starts_with("T"); }));
  connection_ = std::make_unique<TunnelServiceConnection>(at(socketPath_));
  EXPECT_EQ(connection_->hello(1s).identifier, "com.halcyra.tovel.tunnel");

  const std::string path = socketPath_;
  const auto asked = std::chrono::steady_clock::now();
  const int member = asUser(nobody, {startGroup}, [&] {
    auto socket = connectUnixSocket(path);
    if (!socket) return 10;
    return refusalCode(request(socket.get(), {{"id", 1}, {"command", "hello"}})) == ServiceRefusal::accountUnknown
               ? 0
               : 11;
  });
  EXPECT_EQ(member, 0) << "the member's hello was not refused in a frame";
  EXPECT_TRUE(service_->running()) << "one late answer ended the service";
  connection_ = std::make_unique<TunnelServiceConnection>(at(socketPath_));
  EXPECT_EQ(connection_->hello(1s).identifier, "com.halcyra.tovel.tunnel") << "root's hello after";
  const auto end = serviceEnd(asked, 20s);
  ASSERT_TRUE(end) << "the service hangs on its stopped accounts process";
  std::cout << "the service ended " << end->second.count() << " ms after a member's hello\n";
  EXPECT_TRUE(WIFEXITED(end->first) && WEXITSTATUS(end->first) == 70) << end->first;
  EXPECT_NE(readFile(logPath_).find("has answered nothing for 10000 ms; exiting"), std::string::npos)
      << readFile(logPath_);
  // Nothing of the service outlives it: not even a stopped process (a zombie at most, until reaped).
  const auto ended = [&] {
    const auto state = statusLine(accounts, "State");
    return state.empty() || state.starts_with("Z");
  };
  EXPECT_TRUE(engine::testing::eventually(ended, 10s)) << statusLine(accounts, "State");
  if (!ended()) ::kill(accounts, SIGKILL);
}

// The process that tells accounts apart reads other users' namespaces and nothing else:
// not as root but as a system account of its own, which no other process runs as, so
// that none but root may stop or end it; with CAP_SYS_PTRACE alone, a system call filter
// of its own beside any the service has, and none of the service's descriptors.
TEST_F(TunnelServiceNamespaceTest, TheAccountsProcessKeepsOnlyWhatReadingACallersNamespaceNeeds) {
  restartServiceWithAccountsAccount(true);
  const pid_t accounts = accountsProcess();
  ASSERT_GT(accounts, 0);
  const pid_t service = service_->pid();
  std::cout << "accounts process: Uid " << statusLine(accounts, "Uid") << ", Gid " << statusLine(accounts, "Gid")
            << ", CapEff " << statusLine(accounts, "CapEff") << ", Seccomp " << statusLine(accounts, "Seccomp")
            << ", filters " << statusLine(accounts, "Seccomp_filters")
            << " (the service's: " << statusLine(service, "Seccomp_filters") << ")\n";
  EXPECT_EQ(statusLine(accounts, "Uid"), idsLine(accountsUid));
  EXPECT_EQ(statusLine(accounts, "Gid"), idsLine(accountsGid));
  EXPECT_EQ(readFile(logPath_).find(accountsAccount), std::string::npos) << readFile(logPath_);
  // Not even nobody's processes (NFS's squashed users, daemons that run as nobody) may.
  for (const int signal : {SIGSTOP, SIGTERM, SIGKILL}) {
    const int error = asUser(nobody, {}, [&] { return ::kill(accounts, signal) == 0 ? 0 : errno; });
    EXPECT_EQ(error, EPERM) << "nobody's " << sigabbrev_np(signal) << ": " << std::strerror(error);
  }
  EXPECT_EQ(statusLine(accounts, "Groups").find_first_of("0123456789"), std::string::npos)
      << statusLine(accounts, "Groups");
  EXPECT_EQ(statusLine(accounts, "CapEff"), "0000000000080000");
  EXPECT_EQ(statusLine(accounts, "CapPrm"), "0000000000080000");
  EXPECT_EQ(statusLine(accounts, "CapInh"), "0000000000000000");
  EXPECT_EQ(statusLine(accounts, "NoNewPrivs"), "1");
  EXPECT_EQ(statusLine(accounts, "Seccomp"), "2");
  EXPECT_GT(std::stoi("0" + statusLine(accounts, "Seccomp_filters")),
            std::stoi("0" + statusLine(service, "Seccomp_filters")));
  std::set<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(accounts) + "/fd")) {
    descriptors.insert(entry.path().filename().string());
  }
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}));
  // And it still tells a member's subordinate uid as his.
  ConnectionHolders holders(socketPath_);
  holders.holding(startInUserNamespace(members, {startGroup}, subordinates, 1, true, [&](int) { return holders.hold(); }));
  const auto held = holders.reports(1);
  EXPECT_EQ(held[0].connections, 8);
  EXPECT_EQ(held[0].refusal, ServiceRefusal::accountOverShare);
}

// A service started where the install never ran finds no account for its accounts
// process: it says so and serves all the same, as nobody, rather than refuse members.
TEST_F(TunnelServiceNamespaceTest, WithoutItsAccountTheAccountsProcessRunsAsNobodyAndSaysSo) {
  restartServiceWithAccountsAccount(false);
  const pid_t accounts = accountsProcess();
  ASSERT_GT(accounts, 0);
  EXPECT_EQ(statusLine(accounts, "Uid"), idsLine(nobody));
  EXPECT_EQ(statusLine(accounts, "Gid"), idsLine(nobody));
  EXPECT_NE(readFile(logPath_).find("halcyra-tovel-tunneld: there is no system account halcyra-tovel-accounts (the "
                                    "install makes it): the process that tells callers' accounts apart runs as "
                                    "nobody, and any other process of nobody's can stop this service\n"),
            std::string::npos)
      << readFile(logPath_);
  const std::string path = socketPath_;
  EXPECT_EQ(asUser(members, {startGroup}, [&] {
              auto socket = connectUnixSocket(path);
              return socket && request(socket.get(), {{"id", 1}, {"command", "hello"}}).contains("reply") ? 0 : 10;
            }),
            0);
}

// Each subordinate uid of a member is one more caller who may start tunnels, but not one
// more share of what the service keeps: the start-up records of all of them are bounded
// as one account's, and so is the service's memory.
TEST_F(TunnelServiceNamespaceTest, SubordinateUidsOfOneMemberKeepOnlyOneAccountsStartUpRecords) {
  // Each connection is a thread of the service's, which the sanitizers make slow to
  // start; the bound shows as well with fewer uids there.
#if defined(HALCYRA_ADDRESS_SANITIZER)
  constexpr int uids = 40;
#else
  constexpr int uids = 300;
#endif
  constexpr int profilesEach = 16;
  std::vector<halcyra::Uuid> ids;
  for (int i = 0; i < uids * profilesEach; ++i) ids.push_back(halcyra::Uuid::random());
  // Every start is taken on and ends at once, before anything of a profile is read: it
  // is not the application's.
  nlohmann::json frame = {{"id", 1},
                          {"command", "start"},
                          {"providerConfiguration", nlohmann::json::object()},
                          {"options", providerConfigurationToJson(ProviderConfiguration{{"attempt", attempt.upperText()}})}};
  const std::string path = socketPath_;
  const auto startAll = [&](int inner) {
    auto socket = connectUnixSocket(path);
    if (!socket) return 10;
    for (int i = 0; i < profilesEach; ++i) {
      frame["profileID"] = ids[inner * profilesEach + i].upperText();
      if (!request(socket.get(), frame).contains("reply")) return 11;
    }
    return 0;
  };
  ASSERT_EQ(connection_->hello(5s).identifier, "com.halcyra.tovel.tunnel");
  const long before = residentKilobytes();
  ASSERT_EQ(exitStatusOf(startInUserNamespace(members, {startGroup}, subordinates, uids, false, startAll)), 0);
  const long after = residentKilobytes();

  std::size_t kept = 0;
  for (const auto& id : ids) kept += connection_->lastDisconnectError(id, 5s) != nullptr;
  std::cout << uids * profilesEach << " starts from " << uids << " subordinate uids of one member: " << kept
            << " start-up records kept; resident size " << before << " kB before, " << after << " kB after ("
            << after - before << " kB more)\n";
  EXPECT_EQ(kept, 16u);
}

TEST_F(TunnelServiceNamespaceTest, AnotherUserSeesNothingOfAnAttemptAndCannotAcknowledgeOrStartIt) {
  const std::string path = socketPath_;
  const auto frame = startFrame(profileID, profile());
  // A's tunnel, begun and stopped.
  ASSERT_EQ(asUser(nobody, {startGroup}, [&] {
              auto socket = connectUnixSocket(path);
              if (!socket || !request(socket.get(), frame).contains("reply")) return 10;
              return request(socket.get(), {{"id", 2}, {"command", "stop"}, {"profileID", profileID.upperText()}})
                             .contains("reply")
                         ? 0
                         : 11;
            }),
            0);
  ASSERT_TRUE(statusIs(VpnStatus::disconnected));
  // His own start, of a profile that fails at once.
  const halcyra::Uuid ownProfile = halcyra::Uuid::random();
  auto bogus = startFrame(ownProfile, profile());
  bogus["options"] = providerConfigurationToJson(
      ProviderConfiguration{{"HalcyraStart", std::int64_t{1}}, {"attempt", halcyra::Uuid::random().upperText()}});
  const int outcome = asUser(anotherUser, {startGroup}, [&] {
    auto socket = connectUnixSocket(path);
    if (!socket) return 10;
    const auto denied = [&](const nlohmann::json& reply) {
      return reply.contains("error") && reply["error"]["code"] == ServiceRefusal::permissionDenied;
    };
    if (!denied(request(socket.get(), messageFrame(profileID, {{"command", "diagnostics"}})))) return 11;
    if (!denied(request(socket.get(), messageFrame(profileID, {{"command", "acknowledge-stop"},
                                                               {"attempt", attempt.upperText()}})))) {
      return 12;
    }
    if (!denied(request(socket.get(), {{"id", 3}, {"command", "lastDisconnectError"},
                                       {"profileID", profileID.upperText()}}))) {
      return 13;
    }
    if (!denied(request(socket.get(), frame))) return 14;
    if (!request(socket.get(), bogus).contains("reply")) return 16;
    // His own profile's start-up knows nothing of the other attempt.
    const auto report = request(socket.get(), messageFrame(ownProfile, {{"command", "diagnostics"}}));
    const auto data = halcyra::base64Decode(report["reply"]["data"].get<std::string>());
    if (!data || nlohmann::json::parse(data->begin(), data->end()).contains("attempt")) return 15;
    return 0;
  });
  EXPECT_EQ(outcome, 0);
  // The owner's attempt is as it was.
  const auto report = messageObject({{"command", "diagnostics"}});
  EXPECT_EQ(report["stage"], "stopped");
  EXPECT_EQ(report["attempt"], attempt.upperText());
}

// One member holding every connection he may open locks nobody else out: another member
// and root can still reach the service, and root stops the tunnel.
TEST_F(TunnelServiceNamespaceTest, RootStopsItsTunnelWhileAnotherUserHoldsAllTheConnectionsHeMayOpen) {
  start(profile());
  ASSERT_TRUE(statusIs(VpnStatus::connecting));
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string path = socketPath_;
  const pid_t hog = startAsUser(nobody, {startGroup}, [&] {
    ::close(release[1]);
    std::vector<halcyra::FileDescriptor> sockets;
    // Each one answered, until the service turns one away.
    for (int i = 0; i < 200; ++i) {
      auto socket = connectUnixSocket(path);
      if (!socket || !request(socket.get(), {{"id", 1}, {"command", "hello"}}).contains("reply")) break;
      sockets.push_back(std::move(socket));
    }
    const auto count = static_cast<unsigned char>(sockets.size());
    [[maybe_unused]] const auto written = ::write(held[1], &count, 1);
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(release[0], &byte, 1);
    return 0;
  });
  ::close(held[1]);
  ::close(release[0]);
  unsigned char count = 0;
  ASSERT_EQ(::read(held[0], &count, 1), 1);
  EXPECT_GT(count, 0);
  EXPECT_LT(count, 200);

  // A member of his own share, and root with a fresh connection.
  EXPECT_EQ(asUser(anotherUser, {startGroup}, [&] {
              auto socket = connectUnixSocket(path);
              return socket && request(socket.get(), {{"id", 1}, {"command", "hello"}}).contains("reply") ? 0 : 10;
            }),
            0);
  connection_ = std::make_unique<TunnelServiceConnection>(at(socketPath_));
  connection_->stop(profileID, 5s);
  EXPECT_TRUE(statusIs(VpnStatus::disconnected));

  ::close(release[1]);
  ::close(held[0]);
  int status = 0;
  ::waitpid(hog, &status, 0);
}

// A connection has a few seconds for its first whole frame, and a frame that has begun
// as long, however slowly its bytes keep coming: neither a silent peer nor a trickling
// one holds a connection past that.
TEST_F(TunnelServiceNamespaceTest, AConnectionWithoutAWholeFrameInTimeIsClosed) {
  auto silent = connectUnixSocket(socketPath_);
  auto trickled = connectUnixSocket(socketPath_);
  ASSERT_TRUE(silent && trickled);
  // Once a frame has been answered, waiting is no fault.
  auto answered = connectUnixSocket(socketPath_);
  ASSERT_TRUE(request(answered.get(), {{"id", 1}, {"command", "watch"}}).contains("reply"));
  // A frame of 64 bytes at one byte a second would take a minute.
  std::string frame = {0, 0, 0, 64};
  frame += std::string(64, ' ');
  std::atomic<bool> cut = false;
  std::thread trickler([&] {
    for (char byte : frame) {
      if (cut || ::send(trickled.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(1s);
    }
  });
  // Bounds the test only where the service never cuts.
  const timeval bound{30, 0};
  for (const int socket : {silent.get(), trickled.get()}) {
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  EXPECT_TRUE(closedByService(silent.get())) << "a silent connection";
  EXPECT_TRUE(closedByService(trickled.get())) << "a trickled frame";
  cut = true;
  trickler.join();
  EXPECT_TRUE(request(answered.get(), {{"id", 2}, {"command", "hello"}}).contains("reply"));
}

// A client that dies holds no connection in the service. What the
// service held before may still be closing (an earlier client's connection), so the
// test follows the sockets that came with this client rather than a count.
TEST_F(TunnelServiceNamespaceTest, AClientKilledWhileWatchingLeavesNoConnectionHeld) {
  const auto socketsBefore = serviceSockets();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = socketPath_;
  const pid_t client = startAsUser(nobody, {startGroup}, [&] {
    auto socket = connectUnixSocket(path);
    if (!socket || !request(socket.get(), {{"id", 1}, {"command", "watch"}}).contains("reply")) return 10;
    [[maybe_unused]] const auto written = ::write(ready[1], "r", 1);
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  std::set<std::string> clientsSockets;
  for (const auto& socket : serviceSockets()) {
    if (!socketsBefore.contains(socket)) clientsSockets.insert(socket);
  }
  EXPECT_FALSE(clientsSockets.empty()) << "the service holds the watching client's connection";
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  const auto stillHeld = [&] {
    const auto now = serviceSockets();
    return std::count_if(clientsSockets.begin(), clientsSockets.end(),
                         [&](const std::string& socket) { return now.contains(socket); });
  };
  EXPECT_TRUE(engine::testing::eventually([&] { return stillHeld() == 0; }, 10s))
      << stillHeld() << " of the client's sockets still held";
}

// The service in this process, so that a start can be held where it has taken its
// profile's record but not yet begun its start-up, while a stop comes on a second
// connection. The stop comes first: the start does not run, and nothing of it holds
// back the profile's next start.
TEST_F(TunnelServiceNamespaceTest, AStopBeforeAStartsStartUpBeganLeavesNothingThatBlocksTheNextStart) {
  const std::string socket = directory_ + "/in-process.sock";
  const int failures = client_->inside([&] {
    provider::TunnelService::Dependencies dependencies;
    dependencies.identity = {"com.halcyra.tovel.tunnel", "1"};
    dependencies.engine = provider::linkedEngine();
    dependencies.network = provider::systemTunnelNetwork();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VpnStatus> statuses;
    std::unique_ptr<TunnelServiceConnection> second;
    // The first start alone is held.
    bool holding = true;
    dependencies.beforeStartUpBegins = [&] {
      if (!std::exchange(holding, false)) return;
      second->stop(profileID, 5s);
      // Held until the stop has been carried out.
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return !statuses.empty() && statuses.back() == VpnStatus::disconnected; }));
    };
    provider::TunnelService service(std::move(dependencies));
    provider::ServiceListener listener(service, provider::ServiceListener::listenAt(socket), {},
                                       testsupport::accountLookupInThisProcess());
    std::thread serving([&] { listener.run(); });
    connection_ = std::make_unique<TunnelServiceConnection>(at(socket));
    second = std::make_unique<TunnelServiceConnection>(at(socket));

    const auto watching = service.watch(0, [&](const provider::StatusEvent& event) {
      std::lock_guard lock(mutex);
      statuses.push_back(event.status);
      changed.notify_all();
    });
    const auto stoppedFirst = profile(halcyra::Uuid::random());
    start(stoppedFirst);

    // The application asks for the offer and, had one come, would hand its key over.
    const auto offer = message({{"command", "key-challenge"}, {"binding", TunnelKeyHandoff::binding(stoppedFirst)}});
    EXPECT_FALSE(offer) << "the stopped start made an offer";
    if (offer) {
      const auto envelope = TunnelKeyHandoff::seal(device_.privateKey.bytes(), stoppedFirst, *offer);
      message({{"command", "key-envelope"}, {"envelope", halcyra::base64Encode(envelope)}});
    }
    EXPECT_TRUE(statusIs(VpnStatus::disconnected));
    const auto report = messageObject({{"command", "diagnostics"}});
    EXPECT_TRUE(report["stage"] == "idle" || report["stage"] == "stopped") << report;

    const auto next = profile(halcyra::Uuid::random());
    start(next);
    EXPECT_EQ(handOverKey(next), nlohmann::json({{"accepted", true}}));
    EXPECT_TRUE(statusIs(VpnStatus::connected));
    EXPECT_TRUE(engine::testing::eventually(
        [&] { return client_->run({"ping", "-c", "1", "-W", "1", hostTunnelAddress}) == 0; }));
    connection_->stop(profileID, 5s);
    EXPECT_TRUE(statusIs(VpnStatus::disconnected));
    EXPECT_EQ(leftovers(), 0);

    connection_.reset();
    second.reset();
    listener.stop();
    serving.join();
    service.shutdown();
    service.unwatch(watching);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  // Taking the key made this process undumpable; the tests after this one fork from it.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  EXPECT_EQ(failures, 0);
}


// However large a member makes what the kernel keeps of his processes (here every group
// it allows, on the thread-group leader whose other threads connect), what the service
// does to tell his account costs the same: it ends nobody's tunnel, and root, who needs
// no lookup, and another member are answered at once all the while, also with the
// attacker's busy loops on the service's CPU.
TEST_F(TunnelServiceNamespaceTest, AMembersCallersWithEveryGroupStopNoTunnelAndHoldUpNobody) {
  struct Case {
    const char* name;
    int threads;
    int hellos;
    int busyLoops;
  };
  const std::vector<Case> cases = {
      {"40 threads of 10 hellos beside two busy loops", 40, 10, 2},
      {"200 callers at once", 200, 1, 0},
  };
  connectTunnel();
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &own)) ++cpu;
  pinProcessTo(service_->pid(), cpu);
  pinProcessTo(accountsProcess(), cpu);
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    ASSERT_TRUE(service_->running()) << readFile(logPath_);
    const auto loops = startBusyLoops(one.busyLoops, cpu);
    const pid_t flood = startGroupFlood(socketPath_, members + 1, one.threads, one.hellos);
    std::vector<std::chrono::microseconds> root;
    std::vector<std::chrono::microseconds> member;
    int unanswered = 0;
    int status = 0;
    while (::waitpid(flood, &status, WNOHANG) == 0) {
      if (const auto took = timedHello()) {
        root.push_back(*took);
      } else {
        ++unanswered;
      }
      if (const auto took = timedHello(members + 2)) {
        member.push_back(*took);
      } else {
        ++unanswered;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (const pid_t loop : loops) {
      ::kill(loop, SIGKILL);
      ::waitpid(loop, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the attacker could not take his ids: " << status;
    EXPECT_TRUE(service_->running()) << readFile(logPath_);
    EXPECT_EQ(unanswered, 0) << "hellos of root or another member went unanswered";
    std::sort(root.begin(), root.end());
    std::sort(member.begin(), member.end());
    ASSERT_FALSE(root.empty());
    ASSERT_FALSE(member.empty());
    std::cout << one.name << ": root's hello median " << root[root.size() / 2].count() << " us, longest "
              << root.back().count() << " us of " << root.size() << "; another member's median "
              << member[member.size() / 2].count() << " us, longest " << member.back().count() << " us of "
              << member.size() << "\n";
    // The target is far lower (see the README); this bound is what no lookup of anyone's
    // may ever add.
    EXPECT_LT(root.back(), 500ms);
    EXPECT_LT(member.back(), 500ms);
    EXPECT_EQ(connection_->status(profileID), VpnStatus::connected);
    EXPECT_TRUE(tunnelCarries()) << "the tunnel no longer carries traffic";
  }
}

// Every root process shares one count of sockets in flight, which any of them may push
// past the service's limit of open files: a question that the kernel then will not carry
// to the accounts process refuses its caller, and nobody else.
TEST_F(TunnelServiceNamespaceTest, AQuestionTheKernelWillNotCarryRefusesItsCallerAlone) {
  const std::string path = socketPath_;
  const auto memberHello = [&] {
    return asUser(members + 1, {startGroup}, [&] {
      auto socket = connectUnixSocket(path);
      if (!socket) return 10;
      const auto answer = request(socket.get(), {{"id", 1}, {"command", "hello"}});
      return answer.contains("reply") ? 0 : static_cast<int>(refusalCode(answer));
    });
  };
  ASSERT_EQ(memberHello(), 0);
  const auto open = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(service_->pid()) + "/fd"),
                                  std::filesystem::directory_iterator());
  rlimit before{};
  ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit lower{static_cast<rlim_t>(open + 16), before.rlim_max};
  ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &lower, nullptr), 0);
  {
    // This process's own sockets in flight, as root's: more than the service's limit.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const halcyra::FileDescriptor sending(pair[0]);
    const halcyra::FileDescriptor held(pair[1]);
    const int carried = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(carried, 0);
    for (long sent = 0; sent <= open + 32; sent += 32) {
      const std::vector<int> copies(32, carried);
      const char byte[] = {'f'};
      ASSERT_EQ(halcyra::sendWithDescriptors(sending.get(), byte, copies, MSG_NOSIGNAL), 1) << std::strerror(errno);
    }
    ::close(carried);
    EXPECT_EQ(memberHello(), ServiceRefusal::accountUnknown);
    EXPECT_EQ(connection_->hello(5s).identifier, "com.halcyra.tovel.tunnel") << "root's hello";
    EXPECT_TRUE(service_->running()) << readFile(logPath_);
  }
  EXPECT_EQ(memberHello(), 0) << "a member's hello once the sockets in flight are gone";
  EXPECT_NE(readFile(logPath_).find("(Too many references"), std::string::npos) << readFile(logPath_);
  ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
}

// A listener that can no longer wait on its socket, or accept from it, ends the service
// as a failure, said in its log, never as if stopped. The kernel refuses to wait on more
// descriptors than the limit of open files, and a socket shut down, which stays readable,
// has nobody to accept.
TEST_F(TunnelServiceNamespaceTest, AListenerThatCanNoLongerWaitOrAcceptEndsTheServiceWithAFailure) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a failing wait",
       [&] {
         const rlimit two{2, 2};
         ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &two, nullptr), 0);
         // Wakes the listener; the connection itself finds no descriptor left.
         connectUnixSocket(socketPath_);
       },
       "halcyra-tovel-tunneld: cannot wait for callers (Invalid argument); exiting"},
      {"a failing accept",
       [&] {
         const auto process = halcyra::openProcessDescriptor(service_->pid());
         const halcyra::FileDescriptor listening(
             static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), listeningDescriptor(), 0)));
         ASSERT_TRUE(listening) << std::strerror(errno);
         ASSERT_EQ(::shutdown(listening.get(), SHUT_RDWR), 0);
       },
       "halcyra-tovel-tunneld: cannot accept callers (the socket has been shut down); exiting"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    if (!service_->running()) startService();
    const auto injected = std::chrono::steady_clock::now();
    one.inject();
    const auto end = serviceEnd(injected);
    ASSERT_TRUE(end) << "the service runs on";
    // With two descriptors the sanitizers' own checks fail as the process ends (status 1):
    // any failure status says it, and only 0 would be the fault.
    EXPECT_TRUE(WIFEXITED(end->first) && WEXITSTATUS(end->first) != 0) << end->first << "\n" << readFile(logPath_);
    EXPECT_NE(readFile(logPath_).find(one.line), std::string::npos) << readFile(logPath_);
  }
}

// A stop of the service (SIGTERM), as systemd sends it to the service alone or to all of
// its processes, stops the tunnel, tells every watcher its last status before his
// connection ends, ends the accounts process, and is no failure.
TEST_F(TunnelServiceNamespaceTest, AStopEndsTheTunnelTellsEveryWatcherAndExitsCleanly) {
  for (const bool wholeGroup : {false, true}) {
    SCOPED_TRACE(wholeGroup ? "SIGTERM to all its processes" : "SIGTERM to the service");
    if (!service_->running()) startService();
    connectTunnel();
    const auto watcher = watching(socketPath_);
    ASSERT_TRUE(watcher);
    const pid_t accounts = accountsProcess();
    ASSERT_GT(accounts, 0);
    const auto stopped = std::chrono::steady_clock::now();
    if (wholeGroup) {
      ASSERT_EQ(::kill(accounts, SIGTERM), 0);
    }
    ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
    EXPECT_EQ(lastStatusBeforeTheEnd(watcher.get()), VpnStatus::disconnected);
    const auto end = serviceEnd(stopped);
    ASSERT_TRUE(end) << "the service runs on after SIGTERM";
    std::cout << "the service ended " << end->second.count() << " ms after SIGTERM\n";
    EXPECT_TRUE(WIFEXITED(end->first) && WEXITSTATUS(end->first) == 0) << end->first << "\n" << readFile(logPath_);
    EXPECT_TRUE(statusLine(accounts, "State").empty()) << "the accounts process outlived the service";
    EXPECT_EQ(leftovers(), 0);
    EXPECT_NE(readFile(logPath_).find("stopped the tunnel of profile " + profileID.upperText()), std::string::npos)
        << readFile(logPath_);
  }
}

}  // namespace
}  // namespace tovel

namespace tovel {
namespace {

// The installed service as systemd runs it, under its unit's settings, in this system's
// own network namespace: a check of a booted system (tools/check-booted-system), skipped
// unless HALCYRA_TOVEL_SYSTEM_SOCKET names the service's socket.
class SystemTunnelServiceTest : public TunnelServiceNamespaceTest {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("HALCYRA_TOVEL_SYSTEM_SOCKET");
    if (!socket) GTEST_SKIP() << "checks the system's own service: set HALCYRA_TOVEL_SYSTEM_SOCKET";
    if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
    host_ = std::make_unique<NetworkNamespace>("tss");
    const auto here = NetworkNamespace::interfaceName("en");
    const auto there = NetworkNamespace::interfaceName("en");
    ASSERT_EQ(engine::testing::runProgram({"ip", "link", "add", here, "type", "veth", "peer", "name", there, "netns",
                                           host_->name()}),
              0);
    ASSERT_EQ(engine::testing::runProgram({"ip", "addr", "add", "10.241.0.1/24", "dev", here}), 0);
    ASSERT_EQ(engine::testing::runProgram({"ip", "link", "set", here, "up"}), 0);
    host_->mustRun({"ip", "addr", "add", std::string(hostLanAddress) + "/24", "dev", there});
    host_->mustRun({"ip", "link", "set", there, "up"});
    startHost();
    connection_ = std::make_unique<TunnelServiceConnection>(at(socket));
  }
};

TEST_F(SystemTunnelServiceTest, CarriesATunnelAndStopsIt) {
  EXPECT_EQ(connection_->hello(5s).identifier, "com.halcyra.tovel.tunnel");
  const auto tunnelProfile = profile();
  start(tunnelProfile);
  EXPECT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
  ASSERT_TRUE(statusIs(VpnStatus::connected));
  EXPECT_TRUE(engine::testing::eventually(
      [&] { return engine::testing::runProgram({"ping", "-c", "3", "-i", "0.2", "-W", "1", hostTunnelAddress}) == 0; }));
  const auto counted = messageObject({{"command", "state"}});
  EXPECT_GT(counted["receivedBytes"].get<std::int64_t>(), 0);
  EXPECT_GT(counted["sentBytes"].get<std::int64_t>(), 0);
  std::cout << "tunnel " << counted.dump() << "\n";

  connection_->stop(profileID, 5s);
  ASSERT_TRUE(statusIs(VpnStatus::disconnected));
  EXPECT_EQ(platform::utunHasAddressOrRoute(hostTunnelAddress, clientTunnelAddress, "utun"), 0);
  EXPECT_EQ(messageObject({{"command", "acknowledge-stop"}, {"attempt", attempt.upperText()}}),
            nlohmann::json({{"accepted", true}}));
}


// An administrator's stop or restart of the unit with a tunnel up: the tunnel stops, its
// watcher is told "disconnected" before his connection ends, and the unit ends
// "inactive" or runs again, never "failed". Skipped unless HALCYRA_TOVEL_SYSTEM_UNIT
// names the service's unit, which it stops.
TEST_F(SystemTunnelServiceTest, AStopOrRestartOfTheUnitWithATunnelUpIsNoFailure) {
  const char* unit = std::getenv("HALCYRA_TOVEL_SYSTEM_UNIT");
  if (!unit) GTEST_SKIP() << "stops the system's own service: set HALCYRA_TOVEL_SYSTEM_UNIT";
  const std::string socket = std::getenv("HALCYRA_TOVEL_SYSTEM_SOCKET");
  const auto unitState = [&] {
    // systemctl prints properties in an order of its own, whatever the order asked.
    std::string state;
    for (const char* property : {"ActiveState", "Result"}) {
      std::string value;
      engine::testing::runProgram({"systemctl", "show", "-p", property, "--value", unit}, &value);
      state += value.substr(0, value.find('\n')) + " ";
    }
    return state;
  };
  for (const std::string action : {"stop", "restart"}) {
    SCOPED_TRACE(action);
    connection_ = std::make_unique<TunnelServiceConnection>(at(socket));
    const auto tunnelProfile = profile(halcyra::Uuid::random());
    start(tunnelProfile);
    ASSERT_EQ(handOverKey(tunnelProfile), nlohmann::json({{"accepted", true}}));
    ASSERT_TRUE(statusIs(VpnStatus::connected));
    const auto watcher = watching(socket);
    ASSERT_TRUE(watcher);

    EXPECT_EQ(engine::testing::runProgram({"systemctl", action, unit}), 0);
    EXPECT_EQ(lastStatusBeforeTheEnd(watcher.get()), VpnStatus::disconnected);
    const auto state = unitState();
    std::cout << "after systemctl " << action << ": " << state << "\n";
    EXPECT_EQ(state, action == "stop" ? "inactive success " : "active success ");
    EXPECT_EQ(platform::utunHasAddressOrRoute(hostTunnelAddress, clientTunnelAddress, "utun"), 0);
  }
}

}  // namespace
}  // namespace tovel
