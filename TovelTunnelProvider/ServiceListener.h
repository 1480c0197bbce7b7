#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TovelTunnelProvider/AccountLookup.h"
#include "TovelTunnelProvider/TunnelService.h"
#include "common/FileDescriptor.h"

namespace tovel::provider {

// The service's socket: accepts connections, reads each caller's uid and groups from
// the kernel (SO_PEERCRED, SO_PEERGROUPS) and the account it belongs to, and serves its
// frames on a thread of its own. A connection that has sent no whole frame within the
// first-frame limit, a frame over the size limit or not whole within the time limit, or
// one that is not a request, closes that connection; so does the peer's end, at once,
// whatever it was waiting for. Each account but root has a share of connections, idle
// ones included, of which the first few are its own and the rest come from a pool that
// all accounts share, so that no account can crowd out another; the owner of the tunnel
// that runs gets in up to his share even when the pool is taken.
//
// Root (uid 0 here) is served at once; every other caller's account is looked up while
// the others are served, and the socket is read on whatever lookups wait. A caller turned
// away is told so in one frame, {"refused": <error>, "reason": <text>}, before the
// connection closes: his account holds its share, the pool is taken, his uid has as many
// lookups waiting as it may, or his account cannot be told (in time).
class ServiceListener {
 public:
  struct Limits {
    std::size_t connectionsPerAccount = 8;
    // Of each account's share, this many are its own whatever the others hold.
    std::size_t reservedPerAccount = 2;
    // The rest of every share comes from this pool.
    std::size_t sharedConnections = 32;
    // From a frame's first byte to its last.
    std::chrono::milliseconds frame{3000};
    // From the connection's opening to the end of its first frame.
    std::chrono::milliseconds firstFrame{3000};
    // A caller whose account is told later than this is refused.
    std::chrono::milliseconds accountAnswer{1000};
    // The lookups have failed once questions wait and none has been answered this long.
    std::chrono::milliseconds accountSilence{10000};
    // Callers of one uid whose accounts are being looked up; the next of his is refused.
    std::size_t accountQuestionsPerUid = 8;
    // Questions not yet answered, those of callers refused meanwhile included; past it the
    // next caller who needs one is refused.
    std::size_t accountQuestions = 256;
  };

  // A listening socket at the path, readable and writable by its owner and the group
  // only: made so under a umask, then given the group (none: root's group). A stale
  // socket left at the path is replaced. Throws PlatformError in the POSIX domain.
  static halcyra::FileDescriptor listenAt(const std::string& path, std::optional<gid_t> group = std::nullopt);

  ServiceListener(TunnelService& service, halcyra::FileDescriptor listening, Limits limits,
                  std::shared_ptr<AccountLookup> accounts);
  // stop(), and waits for every connection's thread.
  ~ServiceListener();
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  // Accepts until stop(), with every connection closed and its thread ended on return.
  // Any other end is a failure, and says why: the lookups of accounts have failed, or the
  // socket can no longer be waited on or accepted from. The connections are then left open
  // (a last status may still go to the watchers) until stop().
  std::optional<std::string> run();
  // From any thread.
  void stop();

 private:
  struct Connection;
  // A caller whose account is being looked up.
  struct Asking;
  enum class Admission { admitted, accountOverShare, serviceFull };

  void serve(const std::shared_ptr<Connection>& connection);
  // Under mutex_: joins the threads of ended connections.
  void reapLocked();
  void closeConnections();
  Admission admissionLocked(uid_t account) const;
  // Serves the caller on a thread of its own, or tells him why not; false once stopping.
  bool admit(halcyra::FileDescriptor socket, const Caller& caller, std::chrono::steady_clock::time_point opened);

  TunnelService& service_;
  halcyra::FileDescriptor listening_;
  const Limits limits_;
  const std::shared_ptr<AccountLookup> accounts_;
  // Told by an ending connection and by stop(), so that run() reaps and stops at once.
  halcyra::FileDescriptor wakeup_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace tovel::provider
