#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "host/internal/wireguard/Endpoint.h"
#include "host/internal/wireguard/Error.h"

namespace engine::wireguard {

// Blocks until at least one datagram arrives, then fills packets[i] (copying at most
// packets[i].size() bytes), sizes[i] and endpoints[i] for i < the returned count.
// All three spans have the same length, at least 1 and at most the bind's batchSize().
// Returns Error::closedConnection() once the bind is closed; the device then stops
// calling it. Any other error is logged and the call repeated.
using ReceiveFunc = std::function<Result<std::size_t>(
    std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes, std::span<Endpoint> endpoints)>;

struct BindOpening {
  std::vector<ReceiveFunc> receivers;  // the device runs one thread per function
  std::uint16_t port = 0;              // the port actually bound (0 when ports do not apply)
};

// The packet transport under a device. Called from several device threads at once:
// receive functions from their own threads, send() from the TUN and timer threads.
class Bind {
 public:
  virtual ~Bind() = default;

  // Port 0 picks one. A second open without close gives Error::bindAlreadyOpen().
  virtual Result<BindOpening> open(std::uint16_t port) = 0;
  // Unblocks every receive function (which then return closedConnection). Idempotent.
  virtual Status close() = 0;
  // The socket mark (SO_MARK) for later sends; 0 clears it.
  virtual Status setMark(std::uint32_t mark) = 0;
  // Sends every message of the batch to one endpoint. A bind that is not open gives
  // Error::closedConnection().
  virtual Status send(std::span<const std::span<const std::uint8_t>> packets, const Endpoint& endpoint) = 0;
  // The "endpoint=" value of the configuration text.
  virtual Result<Endpoint> parseEndpoint(std::string_view text) = 0;
  // How many datagrams one receive or send call handles at most.
  virtual std::size_t batchSize() const = 0;
};

}  // namespace engine::wireguard
