// The tunnel service started as systemd starts it for its socket unit: the test holds
// the listening socket, as systemd does, and hands it to each process it starts.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/testing/TestWorld.h"
#include "TovelMac/SystemTunnelClient/ServiceConnection/TunnelServiceConnection.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"
#include "common/FileDescriptor.h"
#include "host/testing/Netns.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;

class SocketActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = (testsupport::testWorldDirectory() / "socket-activation").string();
    std::filesystem::create_directories(directory_);
    path_ = directory_ + "/tunneld.sock";
    fallback_ = directory_ + "/fallback.sock";
  }
  void TearDown() override {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(directory_);
  }

  halcyra::FileDescriptor listenAt(const std::string& path) {
    halcyra::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminating zero; the zeroed address supplies it, as the last byte is never
    // written.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket.get(), 16), 0);
    return socket;
  }

  // The service with `handed` as descriptor 3 and LISTEN_PID naming it, or naming
  // another process when `forAnother`.
  pid_t startService(int handed, bool forAnother = false) {
    // The variables are set after the fork because LISTEN_PID must hold the child's own pid, which
    // exec keeps. Exit codes 126 and 127 tell a failed hand-over from a failed exec.
    const pid_t child = ::fork();
    if (child == 0) {
      // dup2 onto itself would keep close-on-exec.
      if (handed == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(handed, 3) != 3) ::_exit(126);
      ::setenv("LISTEN_PID", std::to_string(forAnother ? ::getppid() : ::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
      ::execl(TOVEL_TUNNELD_PATH, TOVEL_TUNNELD_PATH, "--socket", fallback_.c_str(), nullptr);
      ::_exit(127);
    }
    // Kept so that TearDown also ends a service whose test stopped early at a failed ASSERT.
    started_.push_back(child);
    return child;
  }

  static void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by the signal itself fails here: SIGTERM has to lead to an ordinary exit with code
    // 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string directory_;
  std::string path_;
  // Given to each service as --socket, so a socket here shows that the service bound its own.
  std::string fallback_;
  std::vector<pid_t> started_;
};

TEST_F(SocketActivationTest, TheServiceServesTheHandedSocketAndLeavesItForTheNextProcess) {
  const auto listening = listenAt(path_);
  const pid_t first = startService(listening.get());
  {
    TunnelServiceConnection::Options options;
    options.socketPath = path_;
    // No wait is needed before connecting: the socket already listens, so the connection queues
    // until the service accepts it.
    TunnelServiceConnection connection(options);
    EXPECT_EQ(connection.hello(30s).identifier, "com.halcyra.tovel.tunnel");
  }
  EXPECT_FALSE(std::filesystem::exists(fallback_));
  end(first);
  // The path has to outlast the service: removed on exit, it would leave later clients nothing to
  // connect to.
  ASSERT_TRUE(std::filesystem::exists(path_));

  // The first connection after the exit waits in the socket's queue for the next process.
  auto waiting = connectUnixSocket(path_);
  // Connects with no service running, since the test's own descriptor keeps the socket listening.
  ASSERT_TRUE(waiting);
  writeServiceFrame(waiting.get(), {{"id", 1}, {"command", "hello"}});
  const pid_t second = startService(listening.get());
  const auto reply = readServiceFrame(waiting.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["reply"]["identifier"], "com.halcyra.tovel.tunnel");
  end(second);
}

TEST_F(SocketActivationTest, ASocketMeantForAnotherProcessIsLeftAndThePathBoundInstead) {
  const auto listening = listenAt(path_);
  // LISTEN_PID holds the test's pid, so sd_listen_fds counts nothing for the service, which is
  // left to bind the --socket path itself.
  startService(listening.get(), true);
  // Asked of the fallback, because path_ would take a connection even with no service behind it;
  // polled, because the service binds at its own pace.
  EXPECT_TRUE(engine::testing::eventually([&] { return bool(connectUnixSocket(fallback_)); }, 30s));
}

}  // namespace
}  // namespace tovel
