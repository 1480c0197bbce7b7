#include "host/internal/wireguard/FdTun.h"

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace engine::wireguard {
namespace {

constexpr std::size_t tunBatchSize = 64;
constexpr std::size_t packetInformationSize = 4;
constexpr int defaultMtu = 1420;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class FdTun final : public TunDevice {
 public:
  FdTun(int fd, int wake, std::string name, bool packetInformation, int mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), packetInformation_(packetInformation), mtu_(mtu) {}
  ~FdTun() override {
    close();
    ::close(wake_);
  }

  Result<std::size_t> read(std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    if (packetInformation_ && offset < packetInformationSize) return Error::invalidArgument("no room for the header");
    std::size_t start = packetInformation_ ? offset - packetInformationSize : offset;
    std::size_t want = std::min({packets.size(), sizes.size(), tunBatchSize});
    std::size_t count = 0;
    std::shared_lock use(use_);
    while (count == 0) {
      int fd = fd_;
      if (fd < 0) return Error::closedConnection();
      pollfd waiters[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      int ready = ::poll(waiters, 2, -1);
      if (ready < 0 && errno != EINTR) return Error::failed(systemError("poll"));
      if (waiters[1].revents != 0) return Error::closedConnection();
      if (waiters[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error::failed("TUN descriptor failed");
      // Drain what is queued, up to a batch, before handing it over.
      while (count < want) {
        auto buffer = packets[count].subspan(start);
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (count > 0) break;
          return Error::failed(systemError("TUN read"));
        }
        std::size_t size = static_cast<std::size_t>(n);
        if (packetInformation_) {
          if (size < packetInformationSize) continue;
          size -= packetInformationSize;
        }
        if (size == 0) continue;
        sizes[count++] = size;
      }
    }
    return count;
  }

  Result<std::size_t> write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset) override {
    if (packetInformation_ && offset < packetInformationSize) return Error::invalidArgument("no room for the header");
    std::size_t written = 0;
    std::shared_lock use(use_);
    int fd = fd_;
    if (fd < 0) return Error::closedConnection();
    for (auto packet : packets) {
      auto frame = packet.subspan(offset);
      if (packetInformation_) {
        auto* header = packet.data() + offset - packetInformationSize;
        std::uint16_t protocol = (frame.size() > 0 && (frame[0] >> 4) == 6) ? ETH_P_IPV6 : ETH_P_IP;
        header[0] = 0;
        header[1] = 0;
        header[2] = static_cast<std::uint8_t>(protocol >> 8);
        header[3] = static_cast<std::uint8_t>(protocol);
        frame = packet.subspan(offset - packetInformationSize);
      }
      for (;;) {
        ssize_t n = ::write(fd, frame.data(), frame.size());
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd waiter{fd, POLLOUT, 0};
          ::poll(&waiter, 1, 100);
          continue;
        }
        // The kernel refuses a malformed packet; the rest of the batch still goes.
        if (errno == EINVAL) break;
        if (written > 0) return written;
        return Error::failed(systemError("TUN write"));
      }
      ++written;
    }
    return written;
  }

  Result<int> mtu() override { return mtu_.load(); }
  std::string name() const override { return name_; }

  void setEventHandler(std::function<void(TunEvent)> handler) override {
    // The descriptor carries packets from the start.
    if (handler) handler(TunEvent::up);
  }

  // Raises the eventfd so that a reader leaves poll(), then closes the descriptor once
  // no read or write holds it: its number could otherwise be reused under them.
  Status close() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
    std::unique_lock use(use_);
    if (fd_ < 0) return {};
    ::close(fd_);
    fd_ = -1;
    return {};
  }

  std::size_t batchSize() const override { return tunBatchSize; }

 private:
  std::shared_mutex use_;  // shared by reads and writes, exclusive for close
  int fd_;                 // guarded by use_
  int wake_;
  std::string name_;
  bool packetInformation_;
  std::atomic<int> mtu_;
};

int interfaceMtu(const char* name) {
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return defaultMtu;
  ifreq request{};
  std::memcpy(request.ifr_name, name, std::min<std::size_t>(std::strlen(name), IFNAMSIZ - 1));
  int mtu = ::ioctl(probe, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : defaultMtu;
  ::close(probe);
  return mtu;
}

}  // namespace

Result<std::shared_ptr<TunDevice>> createTunFromFd(int fd) {
  if (fd < 0) return Error::invalidArgument("no descriptor");
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) != 0) return Error::invalidArgument("not a TUN descriptor");
  if ((request.ifr_flags & (IFF_TUN | IFF_TAP)) != IFF_TUN) return Error::invalidArgument("not a TUN device");
  bool packetInformation = (request.ifr_flags & IFF_NO_PI) == 0;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Error::failed(systemError("fcntl"));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::failed(systemError("eventfd"));
  // The MTU is read here, where the descriptor was made: later the caller may sit in
  // another network namespace, where the name means nothing.
  int mtu = interfaceMtu(request.ifr_name);
  return std::shared_ptr<TunDevice>(std::make_shared<FdTun>(fd, wake, request.ifr_name, packetInformation, mtu));
}

}  // namespace engine::wireguard
