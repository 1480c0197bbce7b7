#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/Bytes.h"
#include "host/internal/common/Error.h"

namespace engine::traversal {

// The failure of a read or write on a connection that was closed or whose path failed.
inline constexpr common::Error connectionClosed{"closed connection"};
// The failure of a read into a buffer too small for what arrived.
inline constexpr common::Error shortBuffer{"short buffer"};

// The one connection an introduction bind carries WireGuard over: a direct ICE path, an
// HTTPS relay connection or a LAN socket. Each read gives one frame (magic and message),
// each write sends one. Reads and writes may run on several threads at once.
class FramedConnection {
 public:
  virtual ~FramedConnection() = default;
  // One frame, cut to the buffer; fails once the connection is closed or broken.
  virtual common::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  virtual common::Status write(halcyra::ByteSpan frame) = 0;
  // Ends every read and write, now and later. Idempotent.
  virtual void close() = 0;
};

}  // namespace engine::traversal
