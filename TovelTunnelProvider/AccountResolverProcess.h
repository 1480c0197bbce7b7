#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <sys/types.h>

#include "TovelTunnelProvider/AccountLookup.h"
#include "common/FileDescriptor.h"

namespace tovel::provider {

// Tells the accounts of the service's callers apart (peerAccount) in a process of its own.
// Reading another user's user namespace takes CAP_SYS_PTRACE, which the process that runs
// tunnels and reads the network must not hold; this one keeps that capability and no
// other, runs as a system account of its own rather than root (nobody where the install
// made none), may make only the system calls its work needs, and takes nothing from the
// service but connected sockets.
//
// The service cannot serve anyone but root without it: once it has ended, or its channel
// fails, every question and every read of answers throws AccountLookupFailed, and the
// descriptor turns readable at once to say so. A question the kernel will not carry at
// that moment (a full channel, no room for sockets in flight) is AccountQuestionNotSent.
// It ignores the signals of a stop, so that it ends after the service, never before.
class AccountResolverProcess final : public AccountLookup {
 public:
  // Forks the resolver and waits until it is ready. Call while this process still holds
  // its capabilities and before any other thread exists; none when it cannot be started
  // (it has said why on standard error).
  static std::unique_ptr<AccountResolverProcess> start();

  // Ends the process by closing its channel (and continues it, should it be stopped).
  ~AccountResolverProcess() override;
  AccountResolverProcess(const AccountResolverProcess&) = delete;
  AccountResolverProcess& operator=(const AccountResolverProcess&) = delete;

  pid_t pid() const { return process_; }

  int descriptor() const override { return channel_.get(); }
  void ask(std::uint64_t question, int socket) override;
  std::vector<Answer> answers() override;

 private:
  AccountResolverProcess(halcyra::FileDescriptor channel, halcyra::FileDescriptor processDescriptor, pid_t process);

  halcyra::FileDescriptor channel_;
  halcyra::FileDescriptor processDescriptor_;
  pid_t process_;
};

}  // namespace tovel::provider
