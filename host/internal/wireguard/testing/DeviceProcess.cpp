// Our device in a process of its own, so that a test can stop and continue it as the
// system would (SIGSTOP, SIGCONT): device-process <TUN name> <settings file>. Opens the
// TUN in the namespace it runs in, applies the settings, brings the device up, prints
// "ready" and runs until it is ended. Its log (stderr) holds the device's errors and a
// line for each handshake message it sends or receives.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/UdpBind.h"

namespace engine::wireguard {
namespace {

// A tunnel found down tells from these lines whether the device went quiet or its
// handshakes went unanswered: each handshake message, and the first transport message
// each way after one.
class HandshakeLog final : public Bind {
 public:
  explicit HandshakeLog(std::shared_ptr<Bind> inner) : inner_(std::move(inner)) {}

  Result<BindOpening> open(std::uint16_t port) override {
    auto opened = inner_->open(port);
    if (!opened) return opened;
    for (auto& receive : opened->receivers) {
      receive = [this, next = std::move(receive)](std::span<const std::span<std::uint8_t>> packets,
                                                  std::span<std::size_t> sizes,
                                                  std::span<Endpoint> endpoints) -> Result<std::size_t> {
        auto count = next(packets, sizes, endpoints);
        for (std::size_t i = 0; count && i < *count; ++i) {
          note("received", packets[i].first(sizes[i]), endpoints[i], receivedTransport_);
        }
        return count;
      };
    }
    return opened;
  }
  Status close() override { return inner_->close(); }
  Status setMark(std::uint32_t mark) override { return inner_->setMark(mark); }
  Status send(std::span<const std::span<const std::uint8_t>> packets, const Endpoint& endpoint) override {
    auto status = inner_->send(packets, endpoint);
    for (const auto& packet : packets) note(status ? "sent" : "failed to send", packet, endpoint, sentTransport_);
    return status;
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override { return inner_->parseEndpoint(text); }
  std::size_t batchSize() const override { return inner_->batchSize(); }

 private:
  void note(const char* what, std::span<const std::uint8_t> datagram, const Endpoint& endpoint, bool& transportSeen) {
    static constexpr const char* kinds[] = {"unknown message", "initiation", "response", "cookie reply", "transport"};
    const std::size_t kind = datagram.empty() || datagram[0] > 4 ? 0 : datagram[0];
    std::lock_guard lock(mutex_);
    if (kind == 4) {
      if (transportSeen) return;
      transportSeen = true;
    } else {
      sentTransport_ = receivedTransport_ = false;
    }
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::fprintf(stderr, "%.3f %s %s%s, %s\n", now, what, kinds[kind], kind == 4 ? " (the first since)" : "",
                 endpoint.dstToString().c_str());
  }

  std::shared_ptr<Bind> inner_;
  std::mutex mutex_;
  bool sentTransport_ = false;
  bool receivedTransport_ = false;
};

}  // namespace
}  // namespace engine::wireguard

int main(int argc, char** argv) {
  using namespace engine::wireguard;
  if (argc != 3 || std::strlen(argv[1]) >= IFNAMSIZ) {
    std::fprintf(stderr, "usage: device-process <TUN name> <settings file>\n");
    return 2;
  }
  std::ifstream file(argv[2]);
  std::stringstream settings;
  settings << file.rdbuf();
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
    std::perror("TUN");
    return 1;
  }
  auto tun = createTunFromFd(fd);
  if (!tun) return 1;
  // The device's errors go to the log the test reads when it fails.
  const auto error = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  Device device(*tun, std::make_shared<HandshakeLog>(newStandardUdpBind()), Logger({}, error));
  if (!device.ipcSet(settings.str()) || !device.up()) {
    std::fprintf(stderr, "the device refused its settings\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
