#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "host/internal/netstack/Stack.h"
#include "host/internal/wireguard/TunDevice.h"

namespace engine::netstack {

// A stack as the TUN device of a WireGuard device: what the stack sends is what the
// device encrypts, and what the device decrypts goes into the stack. Closing the TUN
// closes the stack.
class StackTun : public wireguard::TunDevice {
 public:
  static constexpr std::size_t batch = 32;

  explicit StackTun(std::shared_ptr<Stack> stack) : stack_(std::move(stack)) {}

  wireguard::Result<std::size_t> read(std::span<const std::span<std::uint8_t>> packets,
                                      std::span<std::size_t> sizes, std::size_t offset) override;
  wireguard::Result<std::size_t> write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset,
                                       std::span<const std::uint8_t> checksumHolds) override;
  wireguard::Result<int> mtu() override { return Stack::mtu; }
  std::string name() const override { return "netstack"; }
  void setEventHandler(std::function<void(wireguard::TunEvent)> handler) override;
  wireguard::Status close() override;
  std::size_t batchSize() const override { return batch; }

  const std::shared_ptr<Stack>& stack() const { return stack_; }

 private:
  std::shared_ptr<Stack> stack_;
};

}  // namespace engine::netstack
