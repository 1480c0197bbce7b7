#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

#include "common/FileDescriptor.h"

namespace tovel::provider {

// Tells the accounts of the service's callers apart (peerAccount) in a process of its own.
// Reading another user's user namespace takes CAP_SYS_PTRACE, which the process that runs
// tunnels and reads the network must not hold; this one keeps that capability and no
// other, and takes nothing from the service but connected sockets.
class AccountResolverProcess {
 public:
  // Forks the resolver. Call while this process still holds its capabilities and before
  // any other thread exists; none when it cannot be started.
  static std::unique_ptr<AccountResolverProcess> start();

  // Ends the process.
  ~AccountResolverProcess();
  AccountResolverProcess(const AccountResolverProcess&) = delete;
  AccountResolverProcess& operator=(const AccountResolverProcess&) = delete;

  // The account of the process at the other end of the socket; none when the resolver
  // cannot tell, or does not answer within a second.
  std::optional<uid_t> accountOf(int socket);

 private:
  AccountResolverProcess(halcyra::FileDescriptor channel, pid_t process);

  std::mutex mutex_;
  halcyra::FileDescriptor channel_;
  pid_t process_;
  std::uint64_t sequence_ = 0;
};

}  // namespace tovel::provider
