/*
 * Checks frames over real socket pairs, and errors through their JSON and back. Most frame tests
 * put raw bytes into the far end, often from a thread, and read from the near end with
 * readServiceFrame, so malformed and slow peers can be played as well as good ones. The timing
 * tests rest on real sleeps, whose lengths are chosen well clear of the limits they test.
 */
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"

#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/FileDescriptor.h"

namespace tovel {
namespace {

using Kind = ServiceFrameError::Kind;

// Two connected stream sockets and, when sendThenClose is used, the thread that writes to the far
// one. That thread uses this object's members, so the destructor joins it before they go.
struct SocketPair {
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    near = halcyra::FileDescriptor(ends[0]);
    far = halcyra::FileDescriptor(ends[1]);
  }
  // Sends raw bytes from the far end on a thread (a large frame fills the buffer), then
  // closes it.
  void sendThenClose(std::string bytes) {
    writer = std::thread([this, bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const auto sent = ::send(far.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) break;
        done += static_cast<std::size_t>(sent);
      }
      far.reset();
    });
  }
  ~SocketPair() {
    // Closed before the join: a writer blocked on a full buffer, as after a frame refused by its
    // length alone, then fails its send and ends.
    near.reset();
    if (writer.joinable()) writer.join();
  }
  halcyra::FileDescriptor near;
  halcyra::FileDescriptor far;
  std::thread writer;
};

// The 4-byte big-endian length by hand, so that a test can announce a length its body does not
// have.
std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

TEST(ServiceFrameTest, AnObjectOfExactlyTheLimitCrossesAndOneByteMoreIsRefusedBeforeSending) {
  // {"k":"...."}: 8 bytes around the text.
  const nlohmann::json atLimit = {{"k", std::string(ServiceFrame::maximumSize - 8, 'x')}};
  SocketPair pair;
  // Reads on a thread of its own, since the write may block until someone drains the 65540 bytes
  // of header and body.
  std::thread reader([&] { EXPECT_EQ(readServiceFrame(pair.far.get()), atLimit); });
  writeServiceFrame(pair.near.get(), atLimit);
  reader.join();

  // One character more makes the body 65537 bytes.
  const nlohmann::json over = {{"k", std::string(ServiceFrame::maximumSize - 7, 'x')}};
  try {
    writeServiceFrame(pair.near.get(), over);
    FAIL() << "an oversized frame was written";
  } catch (const ServiceFrameError& error) {
    EXPECT_EQ(error.kind(), Kind::tooLarge);
  }
}

TEST(ServiceFrameTest, ReadingRefusesWhatIsNotOneWholeObject) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Kind> refusal;  // none: the connection ended between frames
  };
  // The strings holding NUL bytes are given their size, as a plain literal would end at the first
  // one. In the two-object case the length covers both, so one body holds more than one value.
  const Case cases[] = {
      {"closed between frames", "", std::nullopt},
      {"closed inside the header", std::string("\0\0", 2), Kind::truncated},
      {"closed inside the body", header(10) + "{\"a\":", Kind::truncated},
      {"length over the limit", header(70 * 1024) + std::string(70 * 1024, ' '), Kind::tooLarge},
      {"an array", header(2) + "[]", Kind::malformed},
      {"a number", header(1) + "7", Kind::malformed},
      {"not JSON", header(3) + "{a}", Kind::malformed},
      {"two objects", header(4) + "{}{}", Kind::malformed},
      {"a NUL byte after the object", header(3) + std::string("{}\0", 3), Kind::malformed},
  };
  // Each case has its own pair, because the far end is closed after its bytes and a refused frame
  // may leave some unread.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    SocketPair pair;
    pair.sendThenClose(testCase.bytes);
    if (!testCase.refusal) {
      EXPECT_EQ(readServiceFrame(pair.near.get()), std::nullopt);
      continue;
    }
    try {
      readServiceFrame(pair.near.get());
      ADD_FAILURE() << "read";
    } catch (const ServiceFrameError& error) {
      EXPECT_EQ(error.kind(), *testCase.refusal);
    }
  }
}

TEST(ServiceFrameTest, FramesFollowOneAnotherOnOneConnection) {
  SocketPair pair;
  // The first length is 8 for a 7-byte object: the space after it belongs to that body and is let
  // through as JSON whitespace. The second header starts right behind it.
  pair.sendThenClose(header(8) + "{\"a\":1}" + " " + header(2) + "{}");
  EXPECT_EQ(readServiceFrame(pair.near.get()), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(readServiceFrame(pair.near.get()), nlohmann::json::object());
  EXPECT_EQ(readServiceFrame(pair.near.get()), std::nullopt);
}

// A peer that trickles a frame is cut off; one that is silent between frames is not.
TEST(ServiceFrameTest, AFrameLimitBoundsAStartedFrameButNotTheWaitBeforeIt) {
  using namespace std::chrono_literals;
  const std::string frame = header(7) + "{\"a\":1}";
  {
    SocketPair pair;
    // Eleven bytes 60 ms apart need about 600 ms, three times the limit, though no single gap
    // comes near it.
    std::thread trickler([&] {
      for (char byte : frame) {
        if (::send(pair.far.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(60ms);
      }
    });
    try {
      readServiceFrame(pair.near.get(), 200ms);
      ADD_FAILURE() << "a trickled frame was read";
    } catch (const ServiceFrameError& error) {
      EXPECT_EQ(error.kind(), Kind::timedOut);
    }
    ::shutdown(pair.near.get(), SHUT_RDWR);
    // The shutdown above makes the trickler's next send fail, so this join does not wait for the
    // rest of the frame.
    trickler.join();
  }
  SocketPair pair;
  // Silent for twice the limit before the first byte, which must not count, as the limit starts
  // only with that byte.
  std::thread late([&] {
    std::this_thread::sleep_for(400ms);
    pair.sendThenClose(frame);
  });
  EXPECT_EQ(readServiceFrame(pair.near.get(), 200ms), nlohmann::json({{"a", 1}}));
  late.join();
}

// The first frame of a connection has to come whole by a time of its own, so a peer that
// only connects holds nothing for long.
TEST(ServiceFrameTest, ATimeToBeWholeByBoundsTheWaitForTheFirstByteToo) {
  using namespace std::chrono_literals;
  const std::string frame = header(7) + "{\"a\":1}";
  {
    SocketPair silent;
    try {
      // The 5 s limit never starts here, as no byte comes; only the 200 ms end the wait.
      readServiceFrame(silent.near.get(), 5s, std::chrono::steady_clock::now() + 200ms);
      ADD_FAILURE() << "a frame was read from a silent peer";
    } catch (const ServiceFrameError& error) {
      EXPECT_EQ(error.kind(), Kind::timedOut);
    }
  }
  SocketPair prompt;
  prompt.sendThenClose(frame);
  EXPECT_EQ(readServiceFrame(prompt.near.get(), 5s, std::chrono::steady_clock::now() + 200ms),
            nlohmann::json({{"a", 1}}));
}

// The middle error's domain is a foreign one and comes out as "other" with its code 9 kept, while
// the two platform domains cross unchanged. Rebuilding must restore the order, the POSIX error
// innermost.
TEST(ServiceErrorTest, AnErrorCrossesWithItsChainAndForeignDomainsReduced) {
  const auto inner = std::make_shared<PlatformError>("NSPOSIXErrorDomain", 2);
  const auto middle = std::make_shared<PlatformError>("org.example.private", 9, inner);
  const PlatformError outer("NEVPNErrorDomain", 3, middle);
  const auto json = serviceErrorToJson(outer);
  EXPECT_EQ(json, nlohmann::json::parse(R"({"domain":"NEVPNErrorDomain","code":3,
      "underlying":[{"domain":"other","code":9},{"domain":"NSPOSIXErrorDomain","code":2}]})"));
  const auto rebuilt = serviceErrorFromJson(json);
  EXPECT_EQ(rebuilt->domain(), "NEVPNErrorDomain");
  ASSERT_NE(rebuilt->underlying(), nullptr);
  EXPECT_EQ(rebuilt->underlying()->domain(), "other");
  ASSERT_NE(rebuilt->underlying()->underlying(), nullptr);
  EXPECT_EQ(rebuilt->underlying()->underlying()->code(), 2);

  // An error of the program's own type comes back as a PlatformError, with its code intact.
  EXPECT_EQ(serviceErrorFromJson(serviceErrorToJson(TovelError(TovelError::cleanupRequired)))->code(),
            static_cast<std::int64_t>(TovelError::cleanupRequired));
}

}  // namespace
}  // namespace tovel
