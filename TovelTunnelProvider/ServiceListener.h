#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TovelTunnelProvider/TunnelService.h"
#include "common/FileDescriptor.h"

namespace tovel::provider {

// The service's socket: accepts connections, reads each caller's uid from the kernel
// (SO_PEERCRED) and serves its frames on a thread of its own. A frame over the limit,
// or one that is not a request, closes that connection.
class ServiceListener {
 public:
  static constexpr std::size_t maximumConnections = 32;

  // A listening socket at the path, readable and writable by everyone (the service
  // checks each caller itself); a stale socket left at the path is replaced. Throws
  // PlatformError in the POSIX domain.
  static halcyra::FileDescriptor listenAt(const std::string& path);

  ServiceListener(TunnelService& service, halcyra::FileDescriptor listening);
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

  TunnelService& service_;
  halcyra::FileDescriptor listening_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace tovel::provider
