#include "TovelTunnelProvider/TunnelInterface.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelTunnelProvider/Rtnetlink.h"
#include "common/FileDescriptor.h"

namespace tovel::provider {
namespace {

class SystemTunnelInterface final : public TunnelInterface {
 public:
  SystemTunnelInterface(halcyra::FileDescriptor descriptor, std::string name)
      : descriptor_(std::move(descriptor)), name_(std::move(name)) {}
  int descriptor() const override { return descriptor_.get(); }
  const std::string& name() const override { return name_; }

 private:
  halcyra::FileDescriptor descriptor_;
  std::string name_;
};

class SystemTunnelNetwork final : public TunnelNetwork {
 public:
  std::unique_ptr<TunnelInterface> open(const TunnelNetworkSettings& settings) override {
    halcyra::FileDescriptor tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun) throwPosixError(errno);
    ifreq request{};
    // Raw IP packets, each behind a virtio header: the engine then takes checksum and
    // TCP segmentation offloads from the kernel (it accepts no other framing).
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(request.ifr_name, "utun%d", IFNAMSIZ - 1);
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) throwPosixError(errno);
    std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) throwPosixError(errno);
    // A failure below closes the descriptor, and the interface goes with it.
    setLinkUp(index, TunnelNetworkSettings::mtu);
    addInterfaceAddress(index, settings.interfaceAddress);
    for (const auto& route : settings.routes) addInterfaceRoute(index, route);
    return std::make_unique<SystemTunnelInterface>(std::move(tun), std::move(name));
  }
};

}  // namespace

std::shared_ptr<TunnelNetwork> systemTunnelNetwork() { return std::make_shared<SystemTunnelNetwork>(); }

}  // namespace tovel::provider
