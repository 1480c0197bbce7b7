#pragma once

#include <optional>

#include <sys/types.h>

#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"

namespace tovel::provider {

// The one account of every caller in a user namespace that root made below ours (a
// container's, say): none of those uids is root here, and together they are one more
// account, bounded as any other. The kernel gives no process this uid.
inline constexpr uid_t rootNamespacesAccount = static_cast<uid_t>(-1);

// The account that the process at the other end of a Unix stream socket belongs to, as
// the kernel tells it: its uid when it runs in this process's user namespace; else the
// uid that owns the outermost user namespace below ours on the way to its own, so that
// every uid a user's namespaces take counts as his (rootNamespacesAccount where that is
// root). None when the process is gone, no longer has the uid it connected with, or its
// namespace cannot be read (that takes CAP_SYS_PTRACE for a process of another user).
//
// The process is taken through a pidfd: the socket's own (SO_PEERPIDFD) where the kernel
// has it, else one opened for the pid the socket recorded, which the uid check then ties
// to the process that connected.
std::optional<uid_t> peerAccount(int socket);

// The same for a process named by its credentials and, when there is one, its pidfd.
std::optional<uid_t> accountOf(const PeerCredentials& peer, int pidfd);

}  // namespace tovel::provider
