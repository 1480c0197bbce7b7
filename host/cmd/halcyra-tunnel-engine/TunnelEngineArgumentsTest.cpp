// Drives the engine through its C header only, linked as the shared library.
#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern "C" int tunnelEngineHeaderCompilesAsC(void);

namespace {

// Owns a text returned by the engine and releases it with free, as the C interface asks. Must not
// be copied, or the text would be freed twice.
struct Text {
  explicit Text(char* text) : value(text) {}
  ~Text() { std::free(value); }
  char* value;
  // A std::string cannot be made from a null pointer, so a NULL reply becomes a visible word that
  // fails the comparison.
  std::string str() const { return value ? value : "<null>"; }
};

// One byte longer than a key, so that the length of 33 tried below still lies within the array.
const std::uint8_t key[33] = {};

TEST(TunnelEngineArguments, TheHeaderIsPlainC) { EXPECT_EQ(tunnelEngineHeaderCompilesAsC(), 0); }

TEST(TunnelEngineArguments, ABootstrapStartWithABadArgumentGivesMinusOne) {
  const std::string configuration = "{}";
  const std::string longest(32768, ' ');
  const std::string tooLong(32769, ' ');
  EXPECT_EQ(zqBootstrapStart(nullptr, key, 32), -1);
  EXPECT_EQ(zqBootstrapStart(configuration.c_str(), nullptr, 32), -1);
  // Only exactly 32 is accepted, so both neighbours are tried; the streamed length names the one
  // that fails.
  for (int32_t length : {-1, 0, 31, 33}) EXPECT_EQ(zqBootstrapStart(configuration.c_str(), key, length), -1) << length;
  EXPECT_EQ(zqBootstrapStart(tooLong.c_str(), key, 32), -1);
  // Measured, then refused because no client can be built from it.
  EXPECT_EQ(zqBootstrapStart(longest.c_str(), key, 32), -1);
}

TEST(TunnelEngineArguments, BootstrapRequestsAreCheckedBeforeTheHandleIsLookedUp) {
  // The slash counts too: 1 + 79 = 80 bytes, the longest path allowed.
  const std::string path80 = "/" + std::string(79, 'a');
  const std::string path81 = "/" + std::string(80, 'a');
  // Sized for the largest length passed below, so even the refused 4097 describes real memory.
  const std::uint8_t body[4097] = {};
  const std::string invalid = R"({"status":0,"error":"invalid_request"})";
  const std::string stopped = R"({"status":0,"error":"setup_stopped"})";
  struct Case {
    const char* path;
    const std::uint8_t* body;
    int32_t length;
    // Refers to one of the two strings above, which outlive the table.
    const std::string& reply;
    const char* why;
  } cases[] = {
      {nullptr, nullptr, 0, invalid, "no path"},
      {path81.c_str(), nullptr, 0, invalid, "path of 81 bytes"},
      {path80.c_str(), nullptr, 0, stopped, "path of 80 bytes"},
      {"/api/onboarding/status", body, -1, invalid, "negative body length"},
      {"/api/onboarding/status", body, 4097, invalid, "body of 4097 bytes"},
      {"/api/onboarding/status", body, 4096, stopped, "body of 4096 bytes"},
      {"/api/onboarding/status", nullptr, 1, invalid, "body length without a body"},
      {"/api/onboarding/health", nullptr, 0, stopped, "empty body without a pointer"},
  };
  for (const auto& c : cases) {
    // No client has this handle, so the error word shows how far the call came: invalid_request
    // means the arguments were refused, setup_stopped that they passed and the lookup found
    // nothing.
    Text reply(zqBootstrapRequest(987654, c.path, c.body, c.length));
    EXPECT_EQ(reply.str(), c.reply) << c.why;
  }
}

TEST(TunnelEngineArguments, UnknownHandlesGiveStoppedAnswersAndDoNothing) {
  // 1 is the first handle a successful start would give, but each start in these tests is expected
  // to fail, so it stays unknown.
  for (int32_t handle : {0, -1, 1, 987654}) {
    Text stats(zqBootstrapStats(handle));
    EXPECT_EQ(stats.str(), R"({"transportState":"stopped","OSRoutesChanged":false})");
    EXPECT_EQ(zqTunnelPublicStats(handle), nullptr);
    zqBootstrapStop(handle);
    zqTunnelStop(handle);
    zqTunnelBumpSockets(handle);
  }
}

// Supplies a descriptor that is open and can be duplicated but is no TUN device. A start with good
// arguments therefore gets as far as -4, and the tests need no real TUN device.
class Pipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // TearDown runs even when SetUp fails; closing -1 then merely returns an error instead of
  // hitting some other descriptor.
  int fds_[2] = {-1, -1};
};

TEST_F(Pipe, TunnelStartsCheckTheirTextsAndDescriptorsFirst) {
  const std::string settings = "private_key=00\n";
  const std::string longest(8192, '\n');
  const std::string tooLong(8193, '\n');
  const int pipe = fds_[0];

  // The pipe on its own would lead to -4, so a -1 shows that the arguments are judged before the
  // descriptor is tried.
  EXPECT_EQ(zqTunnelStart(nullptr, pipe), -1);
  EXPECT_EQ(zqTunnelStart(settings.c_str(), -1), -1);
  EXPECT_EQ(zqTunnelStart(tooLong.c_str(), pipe), -1);
  // A settings text at the limit is measured, then the pipe is refused as a TUN device.
  EXPECT_EQ(zqTunnelStart(longest.c_str(), pipe), -4);

  EXPECT_EQ(zqTunnelStartLocal(nullptr, pipe, "10.0.0.2", 51820, 1), -1);
  EXPECT_EQ(zqTunnelStartLocal(settings.c_str(), pipe, nullptr, 51820, 1), -1);
  EXPECT_EQ(zqTunnelStartLocal(settings.c_str(), -1, "10.0.0.2", 51820, 1), -1);
  EXPECT_EQ(zqTunnelStartLocal(tooLong.c_str(), pipe, "10.0.0.2", 51820, 1), -1);
  // The address text must stay below 64 bytes, so 64 is the first refused length.
  EXPECT_EQ(zqTunnelStartLocal(settings.c_str(), pipe, std::string(64, '1').c_str(), 51820, 1), -1);
  EXPECT_EQ(zqTunnelStartLocal(settings.c_str(), pipe, "10.0.0.2", 0, 1), -1);
  EXPECT_EQ(zqTunnelStartLocal(settings.c_str(), pipe, "10.0.0.2", 51820, 0), -1);

  const std::string coordination = R"({"origin":"https://shop.invalid","root":"","identity":{}})";
  EXPECT_EQ(zqTunnelStartCoordinated(nullptr, pipe, coordination.c_str()), -1);
  EXPECT_EQ(zqTunnelStartCoordinated(settings.c_str(), pipe, nullptr), -1);
  EXPECT_EQ(zqTunnelStartCoordinated(settings.c_str(), -1, coordination.c_str()), -1);
  EXPECT_EQ(zqTunnelStartCoordinated(tooLong.c_str(), pipe, coordination.c_str()), -1);
  // One byte above the limit of 8192 for the coordination text.
  EXPECT_EQ(zqTunnelStartCoordinated(settings.c_str(), pipe, std::string(8193, ' ').c_str()), -1);
  // The document names no identity, and the settings hold no usable key.
  EXPECT_EQ(zqTunnelStartCoordinated(settings.c_str(), pipe, coordination.c_str()), -1);
}

TEST_F(Pipe, ADescriptorThatCannotBeDuplicatedGivesMinusThree) {
  // Duplicating and closing yields a number that was valid a moment ago and is now free. Nothing
  // may open a descriptor before the start below, or the number would be in use again.
  const int closed = ::dup(fds_[0]);
  ASSERT_GE(closed, 0);
  ::close(closed);
  // An empty settings text passes the argument check, otherwise this would give -1.
  EXPECT_EQ(zqTunnelStart("", closed), -3);
}

TEST_F(Pipe, ARefusedDescriptorStaysOpenAndItsDuplicateIsClosed) {
  // Asks for the lowest free descriptor number and gives it back at once. Descriptor 0 must be
  // open for this. If the engine left its duplicate open at, say, 5, the second probe would give 6
  // instead of 5.
  const int before = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(before);
  // -4 rather than -3 means the duplicate had been made, so there was one to close.
  EXPECT_EQ(zqTunnelStart("", fds_[0]), -4);
  EXPECT_NE(::fcntl(fds_[0], F_GETFD), -1);
  // The lowest free descriptor is the same again: the engine kept no duplicate.
  const int after = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(after);
  EXPECT_EQ(after, before);
}

}  // namespace
