#pragma once

#include <memory>
#include <thread>

#include "host/internal/netstack/Stack.h"

namespace engine::netstack::testing {

// Joins a stack to a kernel TUN device, packet for packet, both ways: the kernel
// side of the TUN then talks to the stack as to a host at the end of a link.
class KernelTunLink {
 public:
  // Takes the descriptor over.
  KernelTunLink(std::shared_ptr<Stack> stack, int tunFd);
  ~KernelTunLink();  // closes the stack and the descriptor
  KernelTunLink(const KernelTunLink&) = delete;
  KernelTunLink& operator=(const KernelTunLink&) = delete;

 private:
  void toStack();
  void fromStack();

  std::shared_ptr<Stack> stack_;
  int tunFd_;
  int stopFd_;
  std::thread in_;
  std::thread out_;
};

}  // namespace engine::netstack::testing
