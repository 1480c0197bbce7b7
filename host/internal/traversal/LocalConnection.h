#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <netinet/in.h>

#include "common/Bytes.h"
#include "host/internal/wireguard/Error.h"

namespace engine::traversal {

// A UDP socket over IPv4 bound to one interface and connected to one LAN peer. Reads and
// writes block until done or until shutdown(), which ends them with closedConnection.
class LocalConnection {
 public:
  static wireguard::Result<std::shared_ptr<LocalConnection>> dial(const sockaddr_in& peer,
                                                                  std::uint32_t interfaceIndex);
  LocalConnection(int socket, int wake) : socket_(socket), wake_(wake) {}
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  // One datagram, cut to the buffer's size.
  wireguard::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // One datagram.
  wireguard::Status write(halcyra::ByteSpan datagram);
  // Ends every read and write, waits until none runs, then closes the socket. Idempotent.
  void shutdown();

 private:
  class Use;
  bool enter();
  void leave();
  // Waits for `events` on the socket; false once shut down.
  bool waitFor(short events);

  std::mutex mutex_;
  std::condition_variable idle_;
  int users_ = 0;
  bool shut_ = false;
  int socket_;
  int wake_;  // an eventfd that shutdown() raises to wake blocked calls
};

}  // namespace engine::traversal
