#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TovelTunnelProvider/TunnelService.h"
#include "common/FileDescriptor.h"

namespace tovel::provider {

// The service's socket: accepts connections, reads each caller's uid and groups from
// the kernel (SO_PEERCRED, SO_PEERGROUPS) and serves its frames on a thread of its own.
// A frame over the size limit or not whole within the time limit, or one that is not a
// request, closes that connection; so does the peer's end, at once, whatever it was
// waiting for. Each user but root has a share of connections of his own, idle ones
// included, so that no user can crowd out another; root and the current tunnel's owner
// get in even when all shares together reach the limit.
class ServiceListener {
 public:
  struct Limits {
    std::size_t connections = 32;
    std::size_t connectionsPerUser = 8;
    // From a frame's first byte to its last.
    std::chrono::milliseconds frame{3000};
  };

  // A listening socket at the path, readable and writable by everyone (the service
  // checks each caller itself); a stale socket left at the path is replaced. Throws
  // PlatformError in the POSIX domain.
  static halcyra::FileDescriptor listenAt(const std::string& path);

  ServiceListener(TunnelService& service, halcyra::FileDescriptor listening);
  ServiceListener(TunnelService& service, halcyra::FileDescriptor listening, Limits limits);
  ~ServiceListener();  // stop()
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  // Accepts until stop(); every connection is closed and its thread ended on return.
  void run();
  // From any thread.
  void stop();

 private:
  struct Connection;
  void serve(const std::shared_ptr<Connection>& connection);
  // Under mutex_: joins the threads of ended connections.
  void reapLocked();
  bool admitsLocked(uid_t uid) const;

  TunnelService& service_;
  halcyra::FileDescriptor listening_;
  const Limits limits_;
  // Told by an ending connection and by stop(), so that run() reaps and stops at once.
  halcyra::FileDescriptor wakeup_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace tovel::provider
