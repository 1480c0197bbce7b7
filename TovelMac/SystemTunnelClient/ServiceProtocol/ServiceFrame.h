#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tovel {

// One message between the application and the tunnel service: a 4-byte big-endian
// length, then that many bytes of one JSON object.
struct ServiceFrame {
  // Larger frames are refused by both ends, which then close the connection.
  static constexpr std::size_t maximumSize = 65536;
};

class ServiceFrameError : public std::runtime_error {
 public:
  enum class Kind { tooLarge, truncated, malformed, ioFailure, timedOut };
  ServiceFrameError(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Blocks until one whole frame has arrived. None when the peer closed the connection
// between frames; ServiceFrameError for a frame over the limit (its body is not read),
// a connection closed inside a frame, a body that is not one JSON object, or a failed
// read. With a frame limit, a frame whose first byte has come must be whole within it
// (timedOut), however long the wait for that first byte; with a time to be whole by, the
// frame must be whole then, its first byte included (timedOut).
std::optional<nlohmann::json> readServiceFrame(
    int descriptor, std::optional<std::chrono::milliseconds> frameLimit = std::nullopt,
    std::optional<std::chrono::steady_clock::time_point> wholeBy = std::nullopt);

// Writes the whole frame (MSG_NOSIGNAL: a peer gone is an error, not a signal).
// ServiceFrameError tooLarge before anything is sent, ioFailure when the write fails.
void writeServiceFrame(int descriptor, const nlohmann::json& object);

}  // namespace tovel
