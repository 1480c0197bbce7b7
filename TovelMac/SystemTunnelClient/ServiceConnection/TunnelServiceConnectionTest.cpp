// The connection against a service that turns every caller away, as the real one does
// when an account holds all the connections it may: it says so in one frame and closes.
#include "TovelMac/SystemTunnelClient/ServiceConnection/TunnelServiceConnection.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Listens on a socket of its own and answers every connection with the refusal frame the
// service sends, then closes it unread.
class RefusingService {
 public:
  explicit RefusingService(const fs::path& path) : path_(path) {
    listening_ = halcyra::FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening_.get(), 64), 0);
    thread_ = std::thread([this] {
      for (;;) {
        halcyra::FileDescriptor caller(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!caller) return;
        try {
          writeServiceFrame(caller.get(), refusal());
        } catch (const ServiceFrameError&) {
        }
        ++refused_;
      }
    });
  }
  ~RefusingService() {
    // Wakes the accept, which then fails.
    ::shutdown(listening_.get(), SHUT_RDWR);
    thread_.join();
  }

  static nlohmann::json refusal() {
    return {{"refused", serviceErrorToJson(PlatformError(ServiceRefusal::domain, ServiceRefusal::accountOverShare))},
            {"reason", "this account holds all the connections it may"}};
  }
  int refused() const { return refused_; }

 private:
  fs::path path_;
  halcyra::FileDescriptor listening_;
  std::thread thread_;
  std::atomic<int> refused_{0};
};

// "over share" for the service's refusal, else what was thrown instead.
std::string thrown(const std::function<void()>& send) {
  try {
    send();
    return "nothing";
  } catch (const PlatformError& error) {
    if (error.domain() == ServiceRefusal::domain && error.code() == ServiceRefusal::accountOverShare) return "over share";
    return error.domain() + " " + std::to_string(error.code());
  } catch (const std::exception& error) {
    return error.what();
  }
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The process's virtual size in KiB.
std::size_t virtualSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7));
  }
  return 0;
}

class TunnelServiceConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovel-connection-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    service_ = std::make_unique<RefusingService>(socketPath());
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(directory_);
  }

  fs::path socketPath() const { return directory_ / "tunneld.sock"; }
  std::unique_ptr<TunnelServiceConnection> connect() const {
    TunnelServiceConnection::Options options;
    options.socketPath = socketPath();
    options.reconnectInterval = 0ms;
    return std::make_unique<TunnelServiceConnection>(options);
  }

  fs::path directory_;
  std::unique_ptr<RefusingService> service_;
};

// A window that stays open for days reconnects after every restart of the service, and
// may be turned away each time: each connection's reader ends with it and is joined, so
// neither the threads nor the stacks they leave add up.
TEST_F(TunnelServiceConnectionTest, AThousandRefusedHellosLeaveThreadsAndVirtualSizeWhereTheyWere) {
  // The allocator reserves 64 MiB of address space for each thread that allocates while
  // the others' arenas are taken, up to eight a core, however short the thread's life:
  // with one arena, what the size shows is the connections' own.
  ::mallopt(M_ARENA_MAX, 1);
  auto connection = connect();
  // The first connections leave what stays for good: the stack of the last reader and
  // that of one before it, which the C library keeps for the next thread.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(thrown([&] { connection->hello(5s); }), "over share");
  const auto threadsBefore = threadCount();
  const auto sizeBefore = virtualSize();
  int others = 0;
  for (int i = 0; i < 1000; ++i) {
    if (thrown([&] { connection->hello(5s); }) != "over share") ++others;
  }
  const auto threadsAfter = threadCount();
  const auto sizeAfter = virtualSize();
  std::cout << "threads " << threadsBefore << " -> " << threadsAfter << ", virtual size " << sizeBefore / 1024
            << " -> " << sizeAfter / 1024 << " MiB after 1000 refused hellos\n";
  EXPECT_EQ(others, 0) << "hellos not told as the service's refusal";
  EXPECT_EQ(service_->refused(), 1003);
  // The reader of the connection refused last may still be on its way out, at either count.
  EXPECT_LE(threadsAfter, threadsBefore + 1);
  EXPECT_LE(sizeAfter * 10, sizeBefore * 11);
}

// Every send to a service that turned the connection away throws that refusal, which the
// window words as such; a message's reply is then never called.
TEST_F(TunnelServiceConnectionTest, EverySendToAServiceThatRefusedTheConnectionThrowsItsRefusal) {
  const auto profileID = halcyra::Uuid::random();
  struct Case {
    const char* name;
    std::function<void(TunnelServiceConnection&)> send;
  };
  std::atomic<int> replies{0};
  const Case cases[] = {
      {"hello", [](TunnelServiceConnection& connection) { connection.hello(5s); }},
      {"stop", [&](TunnelServiceConnection& connection) { connection.stop(profileID, 5s); }},
      {"requestStop", [&](TunnelServiceConnection& connection) { connection.requestStop(profileID); }},
      {"sendMessage",
       [&](TunnelServiceConnection& connection) {
         connection.sendMessage(profileID, halcyra::toBytes(R"({"command":"state"})"),
                                [&](std::optional<halcyra::Bytes>) { ++replies; });
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Each on a connection of its own, and again on one already turned away.
    auto connection = connect();
    EXPECT_EQ(thrown([&] { testCase.send(*connection); }), "over share");
    EXPECT_EQ(thrown([&] { testCase.send(*connection); }), "over share");
  }
  EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace tovel
