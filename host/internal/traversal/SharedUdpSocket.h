#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/internal/common/Error.h"
#include "host/internal/traversal/IceSocket.h"
#include "host/internal/traversal/StunMappingCache.h"

namespace engine::traversal {

// What the socket's thread drives: the ICE agent of the session.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void onDatagram(IceTime now, const IceEndpoint& local, const IceEndpoint& from,
                          halcyra::ByteSpan datagram) = 0;
  virtual void onTick(IceTime now) = 0;
  virtual std::optional<IceTime> nextDeadline() = 0;
};

// One UDP socket that carries an ICE agent's traffic and also answers its owner's
// questions for the socket's public address, asked of a STUN server over the same
// socket and kept for a while. Its thread reads the socket and runs the timers.
class SharedUdpSocket {
 public:
  // Fails with direct_udp_socket_unavailable.
  static common::Result<std::shared_ptr<SharedUdpSocket>> open(milliseconds mappingLifetime);
  ~SharedUdpSocket();
  SharedUdpSocket(const SharedUdpSocket&) = delete;
  SharedUdpSocket& operator=(const SharedUdpSocket&) = delete;

  std::uint16_t port() const;
  void attach(std::weak_ptr<DatagramSink> sink);
  void send(const Transmit& transmit) const;
  // The sink's next deadline may have moved earlier.
  void wake() const;

  // This socket's public address as the server sees it: from the cache while fresh,
  // else asked for; fails with direct_public_mapping_unavailable when no answer came
  // within the timeout.
  common::Result<IceEndpoint> mappedAddress(const IceEndpoint& server, milliseconds timeout);

  // Stops the thread and closes the socket; later calls do nothing.
  void close();

 private:
  // The thread shares this with the handle, so that the last owner may let go on the
  // thread itself (inside a callback) without pulling the state from under it.
  struct State;

  explicit SharedUdpSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::once_flag closed_;
  std::thread thread_;
};

}  // namespace engine::traversal
