// The relay client and its packet connection against the test shop on loopback: the
// policy, the approval, frames both ways, grant renewal, and every way a connection ends.
// A UDP socket of the test stands in for the shop host's WireGuard.
#include "host/internal/httpsrelay/RelayConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/UnixTime.h"
#include "common/X25519.h"
#include "host/internal/traversal/Frame.h"
#include "host/internal/traversal/testing/ShopSigner.h"
#include "host/testing/ScopedEnv.h"
#include "host/testing/TestPki.h"
#include "host/testing/TestShop.h"

namespace engine::httpsrelay {
namespace {

using namespace std::chrono_literals;
using engine::testing::ScopedEnv;
using halcyra::Bytes;
using nlohmann::json;

constexpr auto unavailable = common::errors::httpsRelayUnavailable;

// The first four bytes mimic a WireGuard transport data message: type 4, then three reserved zero
// bytes. The rest is the fill value, by which tests tell messages apart. The length must be at
// least 4, since those bytes are set by index.
Bytes dataMessage(std::size_t length, std::uint8_t fill) {
  Bytes out(length, fill);
  out[0] = 4;
  out[1] = out[2] = out[3] = 0;
  return out;
}

// A UDP socket on loopback where the shop delivers bare WireGuard messages.
class HostSocket {
 public:
  HostSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind and getsockname below reads it
    // back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HostSocket() { ::close(fd_); }
  int port() const { return port_; }

  // One datagram within the limit, with where it came from.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 5000ms) {
    // A timeout and a poll error both come out as nullopt, so a caller sees a missing datagram and
    // not a hang.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Bytes buffer(4096);
    // recvfrom overwrites the length, so it is set anew for each call. The sender's address lands
    // in from_, which reply needs; a reply before the first receive has no destination.
    socklen_t length = sizeof from_;
    const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from_), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  // To where the last datagram came from.
  void reply(const Bytes& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  sockaddr_in from_{};
};

// The tests share one shop, host socket and identity, because these live as long as the suite.
// Each test makes connections of its own through join and changes the shop's behaviour through its
// faults.
class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the shop's settings take the certificate from pki_, the port from host_
    // and the JSON form of identity_, so all three exist before the shop does.
    pki_ = new engine::testing::TestPki({"127.0.0.1"});
    host_ = new HostSocket;
    // Both public keys are derived from the private keys that join and the shop settings use, so
    // device, shop and identity agree.
    identity_ = new traversal::IntroductionIdentity{
        "0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0d",
        "11111111-2222-4333-8444-555555555555",
        "aa11bb22-cc33-4d44-8e55-ff6677889900",
        halcyra::base64Encode(*halcyra::x25519::publicKey(deviceKey())),
        halcyra::base64Encode(*halcyra::x25519::publicKey(hostKey())),
        "10.20.0.7",
        "https://shop.example:3443",
        "10.20.0.1",
        "onboarding",
        "aa11bb22-cc33-4d44-8e55-ff6677889900"};
    engine::testing::TestShopSettings settings;
    settings.address = "127.0.0.1";
    settings.certificate = pki_->leafPem();
    settings.key = pki_->leafKey();
    settings.rootSeedHex = engine::testing::ShopSigner().seedHex();
    settings.hostPrivateKeyBase64 = halcyra::base64Encode(hostKey());
    settings.wireguardAddress = "127.0.0.1";
    settings.wireguardPort = host_->port();
    settings.identities = json::array({json::parse(*common::EncodeJSON(*identity_))});
    shop_ = new engine::testing::TestShop(settings);
  }
  static void TearDownTestSuite() {
    // The shop goes first, while the socket it delivers to is still open.
    delete shop_;
    delete host_;
    delete identity_;
    delete pki_;
  }
  static Bytes deviceKey() { return Bytes(32, 0x11); }
  static Bytes hostKey() { return Bytes(32, 0x77); }

  void SetUp() override {
    ASSERT_TRUE(shop_->ready()) << shop_->log();
    // Clears what the previous test set, as the shop outlives a single test.
    shop_->setFaults(json::object());
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(shop_->port()); }
  std::shared_ptr<Client> client() {
    // Each call makes a new client, so joins share no client state. The 300 ms admissionWait is
    // set here in place of the default.
    RelayTimings timings;
    timings.admissionWait = 300ms;
    auto made = Client::NewClient(origin(), nullptr, timings);
    EXPECT_TRUE(made);
    return made.value();
  }
  common::Result<std::shared_ptr<Conn>> join(const common::Context& context = common::Context::background()) {
    return client()->JoinApproved(context, engine::testing::ShopSigner().rootKey(), deviceKey(), *identity_);
  }
  // A frame written, seen by the host, answered, and read back.
  bool roundTrip(Conn& connection, std::uint8_t fill) {
    const auto message = dataMessage(64, fill);
    if (!connection.write(traversal::frame(message))) return false;
    // Skips what an earlier connection left on its way.
    std::optional<Bytes> seen;
    // Tries up to 20 datagrams, each with the 5 second default limit. A timeout leaves seen empty
    // and the loop goes on.
    for (int i = 0; i < 20 && (!seen || *seen != message); ++i) seen = host_->receive();
    if (!seen || *seen != message) return false;
    // The answer goes to the sender of the matching datagram, the last one received. Its fill is
    // the inverse of the one sent (0x21 gives 0xde), so an echo of the request cannot pass for it.
    host_->reply(dataMessage(48, fill ^ 0xff));
    Bytes buffer(2053);
    const auto read = connection.read(buffer);
    return read && Bytes(buffer.begin(), buffer.begin() + static_cast<long>(read.value())) ==
                       traversal::frame(dataMessage(48, fill ^ 0xff));
  }
  // Waits for the connection to end: a read then fails with the closed error.
  static bool endsWithin(Conn& connection, std::chrono::milliseconds limit) {
    // If the limit passes first, the read fails with deadline_exceeded and the result is false; a
    // frame that arrives makes it false too. The deadline stays set on the connection afterwards.
    connection.SetReadDeadline(Conn::Clock::now() + limit);
    Bytes buffer(2053);
    const auto read = connection.read(buffer);
    return !read && read.error() == traversal::connectionClosed;
  }
  std::size_t eventCount(const std::string& name) {
    std::size_t count = 0;
    // The comparison adds 1 for a matching event and 0 for another.
    for (const auto& event : shop_->events()) count += event["event"] == name;
    return count;
  }

  static inline engine::testing::TestPki* pki_ = nullptr;
  static inline HostSocket* host_ = nullptr;
  static inline traversal::IntroductionIdentity* identity_ = nullptr;
  static inline engine::testing::TestShop* shop_ = nullptr;
  // Set for each test object, which is built after SetUpTestSuite has filled pki_. It makes the
  // client trust the test authority that issued the shop's certificate.
  ScopedEnv caFile_{"SSL_CERT_FILE", pki_->caPem().c_str()};
  engine::testing::WithoutProxies withoutProxies_;
};

TEST_F(RelayTest, AnApprovedConnectionCarriesFramesBothWaysAndRenewsItsGrant) {
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  auto& connection = *joined.value();
  const auto firstExpiry = connection.grantExpiresAt();
  EXPECT_TRUE(roundTrip(connection, 0x21));
  // Expiries count whole seconds, so a pause of more than one second is needed for a strictly
  // greater value.
  std::this_thread::sleep_for(1100ms);  // the next renewal carries a later expiry
  EXPECT_TRUE(roundTrip(connection, 0x42));
  EXPECT_GT(connection.grantExpiresAt(), firstExpiry);
  EXPECT_EQ(connection.write(Bytes{'Z', 'Q', 'W', 0x01, 4, 0, 0}).error(), unavailable);
  connection.close();
  // The shop's events are shared by the suite, so only a lower bound is checked.
  EXPECT_GE(eventCount("relay-close"), 1u);
  Bytes buffer(2053);
  // After a close both directions report the closed error, not the relay error that the malformed
  // write above got.
  EXPECT_EQ(connection.read(buffer).error(), traversal::connectionClosed);
  EXPECT_EQ(connection.write(traversal::frame(dataMessage(32, 1))).error(), traversal::connectionClosed);
}

TEST_F(RelayTest, TheApprovalNeedsAnEnabledPolicyThatAdmitsThisIdentityAndAnOfferAfterTheProof) {
  struct Case {
    json faults;
    const char* why;
  } cases[] = {
      {{{"policy-disabled", true}}, "a disabled policy"},
      {{{"policy-fails", true}}, "no policy"},
      {{{"set-cookie", true}}, "a control reply that sets a cookie"},
      {{{"not-admitted", true}}, "no admission for this identity"},
      {{{"offered-before-proof", true}}, "an offer before the proof"},
      {{{"grant-other-start", true}}, "a renewal with another startedAt"},
  };
  // Each case joins with a fresh client under one fault, and all of them must end in the same
  // error; c.why tells them apart in a failure message.
  for (const auto& c : cases) {
    shop_->setFaults(c.faults);
    const auto joined = join();
    ASSERT_FALSE(joined) << c.why;
    EXPECT_EQ(joined.error(), unavailable) << c.why;
  }
}

TEST_F(RelayTest, BackpressureAndOneLostCallAreRiddenOutButTwoInARowEndTheConnection) {
  auto joined = join();
  ASSERT_TRUE(joined);
  // Faults are set after the join, so they strike the data calls and not the approval.
  shop_->setFaults({{"backpressure-seconds", 1}});
  EXPECT_TRUE(roundTrip(*joined.value(), 0x10));
  shop_->setFaults({{"drop-pushes", 1}});
  EXPECT_TRUE(roundTrip(*joined.value(), 0x11));
  shop_->setFaults({{"drop-pushes", 2}});
  // This write succeeds because it only queues the frame. The two lost pushes show up later, as
  // the end of the connection.
  ASSERT_TRUE(joined.value()->write(traversal::frame(dataMessage(32, 0x12))));
  EXPECT_TRUE(endsWithin(*joined.value(), 5000ms));
  joined.value()->close();
}

TEST_F(RelayTest, AWrongSequenceOrNinePacketsEndTheConnection) {
  for (const char* fault : {"wrong-sequence", "nine-packets"}) {
    auto joined = join();
    ASSERT_TRUE(joined) << fault;
    shop_->setFaults({{fault, true}});
    EXPECT_TRUE(endsWithin(*joined.value(), 6000ms)) << fault;
    joined.value()->close();
    // Without this the next pass would have to join under the fault just tested.
    shop_->setFaults(json::object());
  }
}

TEST_F(RelayTest, AGrantNeverRenewedEndsTheConnectionAtItsExpiry) {
  // Set before the join, so that the first grant already has the short life of 3 seconds.
  shop_->setFaults({{"grant-never-renewed", true}, {"grant-seconds", 3}});
  auto joined = join();
  ASSERT_TRUE(joined);
  const auto expiry = joined.value()->grantExpiresAt();
  EXPECT_TRUE(endsWithin(*joined.value(), 8000ms));
  // One second of slack allows for times in whole seconds; an end well before the expiry would
  // still fail here.
  EXPECT_GE(halcyra::unixNow(), expiry - 1);
  joined.value()->close();

  // A renewal that expires earlier is taken without shortening the grant.
  shop_->setFaults(json::object());
  auto kept = join();
  ASSERT_TRUE(kept);
  const auto before = kept.value()->grantExpiresAt();
  shop_->setFaults({{"grant-earlier", true}});
  EXPECT_TRUE(roundTrip(*kept.value(), 0x33));
  // An ordinary renewal may still land first and lengthen it; nothing may shorten it.
  EXPECT_GE(kept.value()->grantExpiresAt(), before);
  kept.value()->close();
}

TEST_F(RelayTest, AFullQueueHoldsAWriteUntilItsDeadlineAndDeadlinesEndReads) {
  auto joined = join();
  ASSERT_TRUE(joined);
  auto& connection = *joined.value();
  Bytes buffer(2053);
  connection.SetReadDeadline(Conn::Clock::now() + 200ms);
  // A read deadline ends the waiting read alone: the same connection goes on to carry writes
  // below.
  EXPECT_EQ(connection.read(buffer).error(), common::errors::deadlineExceeded);
  connection.SetReadDeadline(std::nullopt);

  shop_->setFaults({{"hold-push-seconds", 10}});
  // The push task takes the first frame and waits in its exchange; 32 more fill the queue.
  ASSERT_TRUE(connection.write(traversal::frame(dataMessage(32, 0))));
  // Gives the push task time to take the first frame. If it were still queued, the last of the 32
  // writes below would find the queue full and block.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(connection.write(traversal::frame(dataMessage(32, 1))));
  connection.SetWriteDeadline(Conn::Clock::now() + 300ms);
  const auto began = Conn::Clock::now();
  EXPECT_EQ(connection.write(traversal::frame(dataMessage(32, 2))).error(), common::errors::deadlineExceeded);
  // The deadline was set just before the clock was read, so slightly less than 300 ms may be
  // measured.
  EXPECT_GE(Conn::Clock::now() - began, 250ms);

  // A write that waits ends when the connection closes; closing stops both tasks at once.
  connection.SetWriteDeadline(std::nullopt);
  auto waiting = std::async(std::launch::async,
                            [&] { return connection.write(traversal::frame(dataMessage(32, 3))); });
  // A timeout here proves that the write is really blocked before close is called.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  const auto closing = Conn::Clock::now();
  connection.close();
  // The shop holds the push for 10 seconds, so finishing within 3 shows that close interrupts the
  // exchange and does not wait it out.
  EXPECT_LT(Conn::Clock::now() - closing, 3s);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), traversal::connectionClosed);
}

TEST_F(RelayTest, AReadWithASmallBufferReportsItAndTheFrameIsGone) {
  auto joined = join();
  ASSERT_TRUE(joined);
  auto& connection = *joined.value();
  ASSERT_TRUE(connection.write(traversal::frame(dataMessage(40, 5))));
  // The host must receive something first, because reply sends to the last sender.
  ASSERT_TRUE(host_->receive());
  host_->reply(dataMessage(100, 6));
  host_->reply(dataMessage(40, 7));
  // The 100-byte message becomes a 104-byte frame, more than these 50 bytes can hold.
  Bytes small(50);
  EXPECT_EQ(connection.read(small).error(), traversal::shortBuffer);
  Bytes buffer(2053);
  const auto next = connection.read(buffer);
  ASSERT_TRUE(next);
  // 40 bytes of message and 4 of framing: the second answer, which shows that the frame that did
  // not fit was consumed.
  EXPECT_EQ(next.value(), 44u);
  connection.close();
}

TEST_F(RelayTest, AnIdleConnectionDoesNotSpinItsPulls) {
  auto joined = join();
  ASSERT_TRUE(joined);
  shop_->setFaults({{"pull-hold-seconds", 1}});
  // Lets pulls settle into the one-second hold before counting starts.
  std::this_thread::sleep_for(1200ms);
  const auto before = eventCount("relay-pull");
  std::this_thread::sleep_for(3s);
  const auto pulls = eventCount("relay-pull") - before;
  // Three seconds of one-second holds give about three pulls; one either way allows for where the
  // window begins and ends. A loop without waiting would far exceed four.
  EXPECT_GE(pulls, 2u);
  EXPECT_LE(pulls, 4u);
  joined.value()->close();
}

}  // namespace
}  // namespace engine::httpsrelay
