/*
 * Reads and writes length-prefixed JSON frames on a stream socket. A read takes the header, checks
 * the length it gives, then takes the body, both through readFully and under one shared
 * FrameDeadline, so time spent on the header counts against the body. A write builds the whole
 * frame in memory first, so its size is checked before the peer sees a byte. Failures of the
 * socket, the clock or the frame's shape come out as ServiceFrameError with a kind.
 */
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"

#include <cerrno>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/FileDescriptor.h"

namespace tovel {
namespace {

using Kind = ServiceFrameError::Kind;

using Clock = std::chrono::steady_clock;

// Waits for more bytes of a started frame until the deadline.
void awaitBytes(int descriptor, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of counting as already over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw ServiceFrameError(Kind::timedOut, "frame not whole in time");
    pollfd wanted{descriptor, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready > 0) return;
    // A signal or an expired wait goes round again with the time left worked out anew, so signals
    // cannot stretch the deadline.
    if (ready < 0 && errno != EINTR) throw ServiceFrameError(Kind::ioFailure, "reading a frame failed");
  }
}

// When the frame being read must be whole: the earlier of the time given for it and, once
// its first byte has come, the frame limit from then.
struct FrameDeadline {
  std::optional<std::chrono::milliseconds> frameLimit;
  std::optional<Clock::time_point> at;
  bool started = false;

  void firstByte() {
    if (started) return;
    started = true;
    if (!frameLimit) return;
    const auto limit = Clock::now() + *frameLimit;
    // The limit can only bring the deadline forward: with 200 ms left and a limit of 5 s, the 200
    // ms stand.
    if (!at || limit < *at) at = limit;
  }
};

// The bytes read before the connection ended.
std::size_t readFully(int descriptor, std::uint8_t* into, std::size_t size, FrameDeadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    // Checked before every read, so a peer sending byte by byte gains no time. With no deadline
    // the read itself blocks.
    if (deadline.at) awaitBytes(descriptor, *deadline.at);
    const auto got = halcyra::retryOnInterrupt([&] { return ::read(descriptor, into + done, size - done); });
    if (got < 0) throw ServiceFrameError(Kind::ioFailure, "reading a frame failed");
    if (got == 0) break;
    deadline.firstByte();
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

std::optional<nlohmann::json> readServiceFrame(int descriptor, std::optional<std::chrono::milliseconds> frameLimit,
                                               std::optional<Clock::time_point> wholeBy) {
  FrameDeadline deadline{frameLimit, wholeBy};
  std::uint8_t header[4];
  const auto headerRead = readFully(descriptor, header, sizeof header, deadline);
  if (headerRead == 0) return std::nullopt;
  if (headerRead < sizeof header) throw ServiceFrameError(Kind::truncated, "connection closed inside a frame");
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Refused before the body is allocated, so a peer cannot claim gigabytes with four bytes. 00 01
  // 00 00 is 65536, the largest length let through.
  if (length > ServiceFrame::maximumSize) throw ServiceFrameError(Kind::tooLarge, "frame over 65536 bytes");
  std::vector<std::uint8_t> body(length);
  // A length of 0 passes here with nothing read; the parse then refuses the empty body as
  // malformed.
  if (readFully(descriptor, body.data(), length, deadline) < length) {
    throw ServiceFrameError(Kind::truncated, "connection closed inside a frame");
  }
  // nlohmann stops at a NUL byte, so a body holding one could hide a second value.
  for (auto byte : body) {
    if (byte == 0) throw ServiceFrameError(Kind::malformed, "frame holds a NUL byte");
  }
  auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) throw ServiceFrameError(Kind::malformed, "frame is not an object");
  return value;
}

void writeServiceFrame(int descriptor, const nlohmann::json& object) {
  // Strict handling makes dump throw nlohmann's own error for text that is not UTF-8, before
  // anything is sent.
  const std::string body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  if (body.size() > ServiceFrame::maximumSize) throw ServiceFrameError(Kind::tooLarge, "frame over 65536 bytes");
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(body.size());
  frame[0] = static_cast<char>(length >> 24);
  frame[1] = static_cast<char>(length >> 16);
  frame[2] = static_cast<char>(length >> 8);
  frame[3] = static_cast<char>(length);
  frame += body;
  std::size_t done = 0;
  // A stream socket may take only part of the frame, so sending resumes where the last call
  // stopped.
  while (done < frame.size()) {
    const auto sent = halcyra::retryOnInterrupt(
        [&] { return ::send(descriptor, frame.data() + done, frame.size() - done, MSG_NOSIGNAL); });
    if (sent <= 0) throw ServiceFrameError(Kind::ioFailure, "writing a frame failed");
    done += static_cast<std::size_t>(sent);
  }
}

}  // namespace tovel
