#include "host/internal/wireguard/Device.h"

namespace engine::wireguard {

// First cut of the shell: the interface is fixed, the protocol lands next.
struct Device::Impl {
  std::shared_ptr<TunDevice> tun;
  std::shared_ptr<Bind> bind;
  Logger logger;
  bool closed = false;
};

Device::Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger logger)
    : impl_(std::make_unique<Impl>(Impl{std::move(tun), std::move(bind), std::move(logger)})) {}

Device::~Device() { close(); }

Status Device::ipcSet(std::string_view) { return Error::failed("not implemented yet"); }
Result<std::string> Device::ipcGet() const { return Error::failed("not implemented yet"); }
Status Device::up() { return Error::failed("not implemented yet"); }
Status Device::down() { return Status::success(); }

void Device::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->tun) impl_->tun->close();
  if (impl_->bind) impl_->bind->close();
}

bool Device::isClosed() const { return impl_->closed; }
Status Device::bindUpdate() { return Error::failed("not implemented yet"); }
void Device::sendKeepalivesToPeersWithCurrentKeypair() {}
std::vector<PeerStatistics> Device::statistics() const { return {}; }

}  // namespace engine::wireguard
