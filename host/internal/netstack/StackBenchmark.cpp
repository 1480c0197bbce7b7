// TCP through the user-space stack against the same transfer by a kernel TCP client
// through a kernel TUN, to the same kernel server. Both paths cross one user-space
// packet hop: the stack's link to its TUN, or a relay between two TUN devices.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/internal/netstack/Stack.h"
#include "host/internal/netstack/TcpConnection.h"
#include "host/internal/netstack/testing/KernelTunLink.h"
#include "host/testing/Netns.h"
#include "host/testing/TcpServer.h"

namespace engine::netstack {
namespace {

using engine::testing::NetworkNamespace;
using engine::testing::TcpServer;

constexpr std::size_t messageSize = 100;
// 16 MiB, that is 16,777,216 bytes in one bulk iteration, so the transfer outweighs the handshake
// that each iteration also pays for.
constexpr std::size_t bulkSize = 16 * 1024 * 1024;
constexpr int requestPort = 7301;
constexpr int bulkPort = 7302;
constexpr const char* server = "10.204.0.1";

// A request of messageSize bytes gets a reply of the same size, until the end of stream.
void answerRequests(int fd) {
  std::array<char, messageSize> message{};
  // A failed or incomplete read ends the loop, so the handler finishes once the client has closed
  // its side.
  while (TcpServer::readExactly(fd, message.data(), message.size()) &&
         TcpServer::writeAll(fd, message.data(), message.size())) {
  }
}

// Takes everything, then says so with one byte.
void sink(int fd) {
  std::vector<char> buffer(1 << 16);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  // This byte goes out only after read has returned zero or an error. A client that waits for it
  // therefore times the server's taking of the data, not just the handover to its own send
  // buffers.
  TcpServer::writeAll(fd, "k", 1);
}

// Copies packets between two TUN descriptors, both ways.
class TunRelay {
 public:
  // One thread per direction, so a blocked write one way does not hold up packets going the other
  // way. The threads start in the body, after both descriptors and the event descriptor have been
  // set.
  TunRelay(int a, int b) : a_(a), b_(b), stop_(eventfd(0, EFD_CLOEXEC)) {
    threads_.emplace_back([this] { pump(a_, b_); });
    threads_.emplace_back([this] { pump(b_, a_); });
  }
  ~TunRelay() {
    // Neither pump reads the eventfd, so a single write keeps it readable and both threads see it.
    // The descriptors may be closed only after the joins, since the pumps poll and read them until
    // then.
    std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    for (auto& thread : threads_) thread.join();
    close(a_);
    close(b_);
    close(stop_);
  }

 private:
  // Runs until the stop event fires. A TUN read yields one whole packet, and writing exactly the n
  // bytes read keeps the packet boundaries on the other side.
  void pump(int from, int to) {
    std::array<std::uint8_t, 65536> packet{};
    while (true) {
      std::array<pollfd, 2> fds{pollfd{from, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      // Stop is checked before the packet descriptor, so steady traffic cannot delay the shutdown.
      if (fds[1].revents != 0) return;
      const ssize_t n = read(from, packet.data(), packet.size());
      if (n > 0) (void)!write(to, packet.data(), static_cast<std::size_t>(n));
    }
  }

  int a_, b_, stop_;
  std::vector<std::thread> threads_;
};

// The server namespace holds TUN "s" for the stack (10.204.0.0/24) and TUN "k" for
// the kernel client (10.205.0.0/24), whose namespace reaches 10.204.0.0/24 over its
// own TUN; the relay joins the two kernel TUNs.
struct Bench {
  Bench() : serverNs("bench"), clientNs("benchc") {
    const std::string stackTun = NetworkNamespace::interfaceName("bts");
    const std::string kernelTun = NetworkNamespace::interfaceName("btk");
    const std::string clientTun = NetworkNamespace::interfaceName("btc");
    const int stackFd = serverNs.openTun(stackTun);
    const int kernelFd = serverNs.openTun(kernelTun);
    const int clientFd = clientNs.openTun(clientTun);
    serverNs.mustRun({"ip", "addr", "add", "10.204.0.1/24", "dev", stackTun});
    serverNs.mustRun({"ip", "addr", "add", "10.205.0.1/24", "dev", kernelTun});
    clientNs.mustRun({"ip", "addr", "add", "10.205.0.2/24", "dev", clientTun});
    clientNs.mustRun({"ip", "route", "add", "10.204.0.0/24", "dev", clientTun});
    // Tries all three names in both namespaces, six commands for three devices. A name absent from
    // a namespace makes its command fail, hence run and not mustRun. The value equals Stack::mtu,
    // so both paths carry packets of the same maximum size.
    for (const auto* ns : {&serverNs, &clientNs}) {
      for (const auto& tun : {stackTun, kernelTun, clientTun}) ns->run({"ip", "link", "set", tun, "mtu", "1280"});
    }
    stack = Stack::create(*common::IPAddress::parse("10.204.0.2"));
    link = std::make_unique<testing::KernelTunLink>(stack, stackFd);
    relay = std::make_unique<TunRelay>(kernelFd, clientFd);
    requests = std::make_unique<TcpServer>(serverNs, server, requestPort, answerRequests);
    bulk = std::make_unique<TcpServer>(serverNs, server, bulkPort, sink);
    // A handle on the client namespace, which setns needs when a benchmark thread enters it.
    clientNetns = open(("/var/run/netns/" + clientNs.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ready = stackFd >= 0 && kernelFd >= 0 && clientFd >= 0 && requests->listening() && bulk->listening() &&
            clientNetns >= 0;
  }
  ~Bench() {
    if (clientNetns >= 0) close(clientNetns);
  }

  // Members are destroyed in reverse order, so the servers, the relay and the link go before the
  // stack, and the namespaces they run in go last.
  NetworkNamespace serverNs;
  NetworkNamespace clientNs;
  std::shared_ptr<Stack> stack;
  std::unique_ptr<testing::KernelTunLink> link;
  std::unique_ptr<TunRelay> relay;
  std::unique_ptr<TcpServer> requests;
  std::unique_ptr<TcpServer> bulk;
  int clientNetns = -1;
  bool ready = false;
};

// Returns the shared network, or null after marking the benchmark as skipped, in which case the
// caller must return at once. The availability check precedes the static, so nothing is set up
// where namespaces cannot be used. A network that failed to come up is not tried again: later
// calls find ready still false.
Bench* bench(benchmark::State& state) {
  if (auto reason = engine::testing::netnsUnavailableReason()) {
    state.SkipWithError(reason->c_str());
    return nullptr;
  }
  // One network for the whole run, removed at exit.
  static Bench shared;
  if (!shared.ready) {
    state.SkipWithError("the benchmark network did not come up");
    return nullptr;
  }
  return &shared;
}

// The calling thread joins the client namespace for the kernel path and comes back.
class InClientNamespace {
 public:
  // Opens the current namespace before switching, as the way back. The thread-self path matters
  // because setns moves only the calling thread, not the process.
  explicit InClientNamespace(int target) : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = home_ >= 0 && setns(target, CLONE_NEWNET) == 0;
  }
  ~InClientNamespace() {
    // Runs on every way out of a benchmark, skips included, so the thread does not carry the
    // client namespace into the next one.
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

// Returns a connected descriptor that the caller must close, or -1. A socket belongs to the
// namespace its thread is in when it is created, so call this while an InClientNamespace is in
// place.
int kernelConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Turns off Nagle's algorithm, so a small write does not wait for earlier data to be
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, server, &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Null when the dial fails or takes longer than ten seconds; the limit covers the dial alone, not
// later reads and writes.
std::unique_ptr<TcpConnection> stackConnect(Bench& net, int port) {
  auto dialled = net.stack->dial(common::Context::background().withTimeout(std::chrono::seconds(10)),
                                 *common::IPAddress::parse(server), static_cast<std::uint16_t>(port));
  return dialled ? std::move(dialled).value() : nullptr;
}

// Loops because a read may return less than asked: if 60 of 100 bytes arrive first, the next read
// fills the 40 from offset 60. False on an error or if the stream ends early. There is no
// deadline.
bool stackReadExactly(TcpConnection& connection, std::span<std::uint8_t> buffer) {
  const auto context = common::Context::background();
  for (std::size_t got = 0; got < buffer.size();) {
    auto n = connection.read(context, buffer.subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

// One new connection per request, as the bootstrap client opens one per request.
void BM_RequestsStack(benchmark::State& state) {
  Bench* net = bench(state);
  if (net == nullptr) return;
  std::array<std::uint8_t, messageSize> message{};
  // Connecting and closing are inside the timed loop, so an item is a whole connection. The same
  // array serves as request and reply buffer, which works because the server returns the bytes it
  // got.
  for (auto _ : state) {
    auto connection = stackConnect(*net, requestPort);
    if (!connection || !connection->write(common::Context::background(), message) ||
        !stackReadExactly(*connection, message)) {
      state.SkipWithError("request failed");
      return;
    }
    connection->close();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RequestsKernelTun(benchmark::State& state) {
  Bench* net = bench(state);
  if (net == nullptr) return;
  // Entered after bench, which supplies the namespace descriptor, and outside the timed loop, so
  // the switch is not measured.
  InClientNamespace inside(net->clientNetns);
  if (!inside.entered()) {
    state.SkipWithError("cannot enter the client namespace");
    return;
  }
  std::array<char, messageSize> message{};
  for (auto _ : state) {
    const int fd = kernelConnect(requestPort);
    if (fd < 0 || !TcpServer::writeAll(fd, message.data(), message.size()) ||
        !TcpServer::readExactly(fd, message.data(), message.size())) {
      // The descriptor is -1 if the connect itself failed, and then there is nothing to close.
      if (fd >= 0) close(fd);
      state.SkipWithError("request failed");
      return;
    }
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BulkStack(benchmark::State& state) {
  Bench* net = bench(state);
  if (net == nullptr) return;
  const std::vector<std::uint8_t> data(bulkSize, 0x5a);
  for (auto _ : state) {
    auto connection = stackConnect(*net, bulkPort);
    std::array<std::uint8_t, 1> done{};
    if (!connection || !connection->write(common::Context::background(), data)) {
      state.SkipWithError("transfer failed");
      return;
    }
    // The server reads until the end of stream before it answers. Without this half-close it would
    // wait for more data while the client waits for its byte.
    connection->shutdownWrite();
    if (!stackReadExactly(*connection, done)) {
      state.SkipWithError("transfer not acknowledged");
      return;
    }
  }
  // Yields a throughput figure: ten iterations count as 167,772,160 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulkSize));
}

void BM_BulkKernelTun(benchmark::State& state) {
  Bench* net = bench(state);
  if (net == nullptr) return;
  InClientNamespace inside(net->clientNetns);
  if (!inside.entered()) {
    state.SkipWithError("cannot enter the client namespace");
    return;
  }
  const std::vector<char> data(bulkSize, 0x5a);
  for (auto _ : state) {
    const int fd = kernelConnect(bulkPort);
    char done = 0;
    // Each step runs only if the one before succeeded, in the same order as the stack version:
    // send everything, half-close, wait for the byte.
    const bool ok = fd >= 0 && TcpServer::writeAll(fd, data.data(), data.size()) && shutdown(fd, SHUT_WR) == 0 &&
                    TcpServer::readExactly(fd, &done, 1);
    // Closed before the result is looked at, so the failure path releases the descriptor too.
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulkSize));
}

// Much of the work happens in other threads and in the kernel, so the rates are based on wall time
// and not on the CPU time of the benchmark thread.
BENCHMARK(BM_RequestsStack)->UseRealTime();
BENCHMARK(BM_RequestsKernelTun)->UseRealTime();
BENCHMARK(BM_BulkStack)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkKernelTun)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace engine::netstack
