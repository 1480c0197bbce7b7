/*
 * Moves packets between a TUN descriptor and a stack with one thread for each direction. The
 * inbound thread polls the TUN together with an eventfd that tells it to stop, and the outbound
 * thread blocks in the stack until packets come or the stack closes.
 */
#include "host/internal/netstack/testing/KernelTunLink.h"

#include <array>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace engine::netstack::testing {

KernelTunLink::KernelTunLink(std::shared_ptr<Stack> stack, int tunFd)
    : stack_(std::move(stack)),
      tunFd_(tunFd),
      stopFd_(eventfd(0, EFD_CLOEXEC)),
      in_([this] { toStack(); }),
      out_([this] { fromStack(); }) {}

KernelTunLink::~KernelTunLink() {
  // Closing the stack ends fromStack, and the eventfd write wakes toStack from its endless poll.
  // Both threads are joined before the descriptors are closed, so neither can use a closed or
  // reused one.
  stack_->close();
  std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  in_.join();
  out_.join();
  close(stopFd_);
  close(tunFd_);
}

void KernelTunLink::toStack() {
  std::array<std::uint8_t, 65536> packet{};
  while (true) {
    std::array<pollfd, 2> fds{pollfd{tunFd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) return;
    ssize_t n = read(tunFd_, packet.data(), packet.size());
    if (n > 0) stack_->writePacket(std::span(packet).first(static_cast<std::size_t>(n)));
  }
}

void KernelTunLink::fromStack() {
  std::vector<std::vector<std::uint8_t>> storage(16, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(storage.size());
  while (true) {
    auto got = stack_->readPackets(buffers, sizes, 0);
    if (!got) return;
    for (std::size_t i = 0; i < *got; ++i) (void)!write(tunFd_, storage[i].data(), sizes[i]);
  }
}

}  // namespace engine::netstack::testing
