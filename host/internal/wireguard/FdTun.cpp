#include "host/internal/wireguard/FdTun.h"

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "host/internal/common/WorkTokens.h"
#include "host/internal/wireguard/TunOffload.h"

namespace engine::wireguard {
namespace {

constexpr std::size_t tunBatchSize = 64;
constexpr std::size_t packetInformationSize = 4;
constexpr int defaultMtu = 1420;

using offload::VirtioNetHeader;

class FdTun final : public TunDevice {
 public:
  FdTun(int fd, int wake, std::string name, bool packetInformation, bool virtioHeaders, int mtu)
      : fd_(fd),
        wake_(wake),
        name_(std::move(name)),
        packetInformation_(packetInformation),
        virtioHeaders_(virtioHeaders),
        mtu_(mtu) {}
  ~FdTun() override {
    close();
    ::close(wake_);
  }

  Result<std::size_t> read(std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    if (virtioHeaders_) return readWithHeaders(packets, sizes, offset);
    if (packetInformation_ && offset < packetInformationSize) return Error::invalidArgument("no room for the header");
    std::size_t start = packetInformation_ ? offset - packetInformationSize : offset;
    std::size_t want = std::min({packets.size(), sizes.size(), tunBatchSize});
    std::size_t count = 0;
    std::shared_lock use(use_);
    std::optional<common::WorkScope> working;
    while (count == 0) {
      int fd = fd_;
      working.reset();
      if (auto readable = waitReadable(fd); !readable) return readable.error();
      working.emplace();
      // Drain what is queued, up to a batch, before handing it over.
      while (count < want) {
        auto buffer = packets[count].subspan(start);
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (count > 0) break;
          return Error::systemCall("TUN read");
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

  Result<std::size_t> write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset,
                            std::span<const std::uint8_t> checksumHolds) override {
    if (virtioHeaders_) return writeWithHeaders(packets, offset, checksumHolds);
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
      iovec part{frame.data(), frame.size()};
      if (!writeFrame(fd, &part, 1)) {
        if (written > 0) return written;
        return Error::systemCall("TUN write");
      }
      ++written;
    }
    return written;
  }

  bool joinsTcpSegments() const override { return virtioHeaders_; }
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
  // Until the descriptor has something to read (or poll was interrupted); an error
  // once the TUN is closed or the descriptor failed.
  Status waitReadable(int fd) {
    if (fd < 0) return Error::closedConnection();
    pollfd waiters[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    int ready = ::poll(waiters, 2, -1);
    if (ready < 0 && errno != EINTR) return Error::systemCall("poll");
    if (waiters[1].revents != 0) return Error::closedConnection();
    if (waiters[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error::failed("TUN descriptor failed");
    return {};
  }

  // One packet, waiting while the TUN is full. A packet the kernel refuses as
  // malformed counts as written, so that the rest of the batch still goes; false
  // (errno set) for any other failure.
  static bool writeFrame(int fd, const iovec* parts, int count) {
    for (;;) {
      if (::writev(fd, parts, count) >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        common::WaitScope waiting;
        pollfd waiter{fd, POLLOUT, 0};
        ::poll(&waiter, 1, 100);
        continue;
      }
      return errno == EINVAL;
    }
  }

  // Each packet read comes behind a virtio header; a TCP super-packet is cut into
  // segments across the batch, and what does not fit waits for the next read. The rest
  // of one is topped up with what is already queued: a batch that is not full costs the
  // pipeline as many hand-overs as a full one.
  Result<std::size_t> readWithHeaders(std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes,
                                      std::size_t offset) {
    const std::size_t want = std::min({packets.size(), sizes.size(), tunBatchSize});
    std::size_t count = takePending(packets.first(want), sizes, offset);
    if (count == want) return count;
    std::shared_lock use(use_);
    std::array<std::uint8_t, VirtioNetHeader::size> headerBytes{};
    // Cutting super-packets is engine work; waiting for them is not.
    std::optional<common::WorkScope> working;
    for (bool topUp = count > 0; count == 0 || topUp; topUp = false) {
      int fd = fd_;
      if (!topUp) {
        working.reset();
        if (auto readable = waitReadable(fd); !readable) return readable.error();
      } else if (fd < 0) {
        return count;
      }
      working.emplace();
      while (count < want) {
        auto buffer = packets[count].subspan(offset);
        iovec parts[2] = {{headerBytes.data(), headerBytes.size()}, {buffer.data(), buffer.size()}};
        ssize_t n = ::readv(fd, parts, 2);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (count > 0) break;
          return Error::systemCall("TUN read");
        }
        if (static_cast<std::size_t>(n) <= VirtioNetHeader::size) continue;
        auto header = VirtioNetHeader::parse(headerBytes);
        auto packet = buffer.first(static_cast<std::size_t>(n) - VirtioNetHeader::size);
        auto segments = offload::segmentCount(header, packet);
        if (!segments) continue;  // nothing the kernel sends when asked for what we ask
        if (*segments <= want - count) {
          // Cut where it lies: segment 0 stays in this buffer, the rest take the next.
          if (offload::writeSegments(header, packet, 0, packets.subspan(count, *segments), sizes.subspan(count),
                                     offset)) {
            count += *segments;
          }
          continue;
        }
        pending_.assign(packet.begin(), packet.end());
        pendingHeader_ = header;
        pendingSegments_ = *segments;
        pendingNext_ = 0;
        count += takePending(packets.subspan(count, want - count), sizes.subspan(count), offset);
        break;
      }
    }
    return count;
  }

  std::size_t takePending(std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes,
                          std::size_t offset) {
    if (pendingNext_ >= pendingSegments_ || packets.empty()) return 0;
    std::size_t n = std::min(packets.size(), pendingSegments_ - pendingNext_);
    auto written = offload::writeSegments(pendingHeader_, pending_, pendingNext_, packets.first(n), sizes, offset);
    pendingNext_ = written ? pendingNext_ + n : pendingSegments_;
    return written ? n : 0;
  }

  // TCP segments of one flow go as one super-packet, everything else as it is, each
  // behind its virtio header (in the headroom for a packet alone).
  Result<std::size_t> writeWithHeaders(std::span<const std::span<std::uint8_t>> packets, std::size_t offset,
                                       std::span<const std::uint8_t> checksumHolds) {
    if (offset < VirtioNetHeader::size) return Error::invalidArgument("no room for the header");
    std::shared_lock use(use_);
    int fd = fd_;
    if (fd < 0) return Error::closedConnection();
    std::size_t written = 0;
    std::array<std::uint8_t, VirtioNetHeader::size + 120> headers{};
    std::vector<iovec> parts;
    for (const auto& group : offload::coalesce(packets, offset, checksumHolds)) {
      parts.clear();
      if (group.members.size() == 1) {
        auto packet = packets[group.members.front()];
        std::memset(packet.data() + offset - VirtioNetHeader::size, 0, VirtioNetHeader::size);
        parts.push_back({packet.data() + offset - VirtioNetHeader::size, packet.size() - offset + VirtioNetHeader::size});
      } else {
        parts.push_back({headers.data(), offload::superPacketHeaders(group, packets, offset, headers)});
        for (std::size_t member : group.members) {
          auto packet = packets[member].subspan(offset);
          std::size_t start = offload::payloadOffset(packet);
          parts.push_back({packet.data() + start, packet.size() - start});
        }
      }
      if (!writeFrame(fd, parts.data(), static_cast<int>(parts.size()))) {
        if (written > 0) return written;
        return Error::systemCall("TUN write");
      }
      written += group.members.size();
    }
    return written;
  }

  std::shared_mutex use_;  // shared by reads and writes, exclusive for close
  int fd_;                 // guarded by use_
  int wake_;
  std::string name_;
  bool packetInformation_;
  bool virtioHeaders_;
  std::atomic<int> mtu_;
  // The reader's: a super-packet's segments that did not fit the last batch.
  std::vector<std::uint8_t> pending_;
  VirtioNetHeader pendingHeader_;
  std::size_t pendingSegments_ = 0;
  std::size_t pendingNext_ = 0;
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
  bool virtioHeaders = (request.ifr_flags & IFF_VNET_HDR) != 0;
  if (virtioHeaders && packetInformation) {
    return Error::invalidArgument("virtio headers together with packet information");
  }
  if (virtioHeaders) {
    // Checksums and TCP segmentation left to us where the kernel agrees; without
    // them the packets still come behind headers, just never as super-packets.
    unsigned int offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, offloads) != 0) ::ioctl(fd, TUNSETOFFLOAD, 0u);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Error::systemCall("fcntl");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::systemCall("eventfd");
  // The MTU is read here, where the descriptor was made: later the caller may sit in
  // another network namespace, where the name means nothing.
  int mtu = interfaceMtu(request.ifr_name);
  return std::shared_ptr<TunDevice>(std::make_shared<FdTun>(fd, wake, request.ifr_name, packetInformation, virtioHeaders, mtu));
}

}  // namespace engine::wireguard
