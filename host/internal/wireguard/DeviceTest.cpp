#include "host/internal/wireguard/Device.h"

#include <gtest/gtest.h>

#include "host/internal/wireguard/TunOffload.h"
#include "host/internal/wireguard/testing/CoreHarness.h"
#include "host/internal/wireguard/testing/MemoryTunnel.h"

namespace engine::wireguard {
namespace {

using namespace testing;

std::uint32_t numberOf(const Bytes& packet) {
  std::uint32_t number = 0;
  std::memcpy(&number, packet.data() + 28, sizeof number);
  return number;
}

// Sizes vary so that batches mix short and full packets.
Bytes numbered(std::uint32_t number) {
  std::string payload(4 + (number * 37) % 1300, static_cast<char>(number));
  std::memcpy(payload.data(), &number, sizeof number);
  return ipv4Packet("10.0.0.1", "10.0.0.2", payload);
}

// Two of our devices joined in memory: a (10.0.0.1) and b (10.0.0.2), taking turns of
// work from the same tokens.
struct DevicePair {
  explicit DevicePair(std::size_t workers, MemoryBindPair::Shape shape = {}, int tokenCount = 2)
      : binds(*Endpoint::parse("192.0.2.1:51820"), *Endpoint::parse("192.0.2.2:51820")),
        tunA(std::make_shared<MemoryTun>()),
        tunB(std::make_shared<MemoryTun>()),
        tokens(std::make_shared<common::WorkTokens>(tokenCount)) {
    binds.shapeFromA = std::move(shape);
    DeviceOptions options;
    options.workers = workers;
    options.tokens = tokens;
    a = std::make_unique<Device>(tunA, binds.a, Logger::discard(), options);
    b = std::make_unique<Device>(tunB, binds.b, Logger::discard(), options);
  }

  bool start() {
    CoreNode keysA("192.0.2.1:1"), keysB("192.0.2.2:1");
    return a->ipcSet("private_key=" + keysA.privateHex() + "\npublic_key=" + keysB.publicHex() +
                     "\nendpoint=192.0.2.2:51820\nallowed_ip=10.0.0.2/32\n") &&
           b->ipcSet("private_key=" + keysB.privateHex() + "\npublic_key=" + keysA.publicHex() +
                     "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n") &&
           a->up() && b->up();
  }

  MemoryBindPair binds;
  std::shared_ptr<MemoryTun> tunA;
  std::shared_ptr<MemoryTun> tunB;
  std::shared_ptr<common::WorkTokens> tokens;
  std::unique_ptr<Device> a;
  std::unique_ptr<Device> b;
};

struct OrderCase {
  const char* name;
  std::size_t workers;
  MemoryBindPair::Shape shape;
  int tokens = 2;
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

std::vector<Bytes> twice(std::vector<Bytes> batch) {
  std::vector<Bytes> out;
  for (auto& datagram : batch) {
    out.push_back(datagram);
    out.push_back(std::move(datagram));
  }
  return out;
}

// Every batch arrives again after the next one, long after the window moved on.
struct ReplayLater {
  std::shared_ptr<std::vector<Bytes>> previous = std::make_shared<std::vector<Bytes>>();
  std::vector<Bytes> operator()(std::vector<Bytes> batch) const {
    std::vector<Bytes> out = batch;
    out.insert(out.end(), previous->begin(), previous->end());
    *previous = std::move(batch);
    return out;
  }
};

class DeviceOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Opened in parallel, packets still reach the TUN in the order they were sent, and
// each exactly once however often the network repeats it. However many threads the
// devices have, no more of them work at once than there are tokens, and none waits
// for another while it holds one (a single token would then hang the transfer).
TEST_P(DeviceOrderTest, NumberedPacketsArriveInOrderExactlyOnce) {
  DevicePair pair(GetParam().workers, GetParam().shape, GetParam().tokens);
  ASSERT_TRUE(pair.start());
  // The first packet waits for the handshake; the rest follow a session.
  pair.tunA->inject({numbered(0)});
  ASSERT_EQ(pair.tunB->waitForWritten(1).size(), 1u);
  constexpr std::uint32_t total = 20000;
  for (std::uint32_t next = 1; next < total; next += 500) {
    std::vector<Bytes> chunk;
    for (std::uint32_t n = next; n < std::min(total, next + 500); ++n) chunk.push_back(numbered(n));
    pair.tunA->inject(std::move(chunk));
  }
  auto written = pair.tunB->waitForWritten(total);
  ASSERT_EQ(written.size(), total);
  for (std::uint32_t n = 0; n < total; ++n) {
    ASSERT_EQ(numberOf(written[n]), n) << "at position " << n;
    ASSERT_EQ(written[n], numbered(n)) << "packet " << n;
  }
  pair.a->close();
  pair.b->close();
  EXPECT_EQ(pair.tunB->written().size(), total);
  EXPECT_LE(pair.tokens->mostWorking(), GetParam().tokens);
  EXPECT_EQ(pair.tokens->working(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceOrderTest,
                         ::testing::Values(OrderCase{"OneWorker", 1, {}}, OrderCase{"TwoWorkers", 2, {}},
                                           OrderCase{"FourWorkers", 4, {}},
                                           OrderCase{"EveryDatagramTwice", 4, twice},
                                           OrderCase{"BatchesReplayedLater", 4, ReplayLater{}},
                                           OrderCase{"FourWorkersOneToken", 4, {}, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

// A TCP segment with data from a to b; its checksum holds unless `damaged`.
Bytes tcpSegment(std::uint32_t sequence, bool damaged) {
  Bytes packet = ipv4Packet("10.0.0.1", "10.0.0.2", std::string(612, 'x'));
  packet[9] = 6;
  std::uint8_t* tcp = packet.data() + 20;
  std::memset(tcp, 0, 20);
  tcp[1] = 80;
  tcp[3] = 81;
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  tcp[12] = 0x50;
  tcp[13] = 0x10;  // ACK
  tcp[14] = 0x10;
  const std::size_t length = packet.size() - 20;
  const std::uint16_t sum = static_cast<std::uint16_t>(
      ~offload::fold(offload::addBytes(std::span(tcp, length), offload::pseudoHeaderSum(packet, 6, length))));
  std::memcpy(tcp + 16, &sum, 2);
  if (damaged) packet.back() ^= 1;
  return packet;
}

// Toward a TUN that joins TCP segments, the device sums each segment's checksum where
// it opened it and hands the verdict over with the packet: a damaged one is never
// taken for sound. Toward any other it sums nothing.
TEST(DeviceChecksumTest, EachSegmentsChecksumIsSummedOnceForATunThatJoinsThem) {
  for (bool joins : {true, false}) {
    SCOPED_TRACE(joins ? "a TUN that joins segments" : "a TUN that does not");
    DevicePair pair(2);
    if (joins) pair.tunB->joinTcpSegments();
    ASSERT_TRUE(pair.start());
    const std::vector<Bytes> sent{tcpSegment(1000, false), tcpSegment(1612, true), tcpSegment(2224, false),
                                  numbered(7)};
    ASSERT_TRUE(offload::tcpChecksumValid(sent[0]));
    ASSERT_FALSE(offload::tcpChecksumValid(sent[1]));
    pair.tunA->inject(sent);
    ASSERT_EQ(pair.tunB->waitForWritten(sent.size()), sent);
    const std::vector<std::uint8_t> verdicts =
        joins ? std::vector<std::uint8_t>{1, 0, 1, 0} : std::vector<std::uint8_t>(sent.size(), MemoryTun::noVerdict);
    EXPECT_EQ(pair.tunB->checksumVerdicts(), verdicts);
    pair.a->close();
    pair.b->close();
  }
}

// What the TUN hands over as it closes (a user-space stack's resets) still reaches
// the peer: keys and bind outlive the TUN's reader.
TEST(DeviceCloseTest, WhatTheTunHandsOverAtCloseStillGoesOut) {
  DevicePair pair(2);
  ASSERT_TRUE(pair.start());
  pair.tunA->inject({numbered(1)});
  ASSERT_EQ(pair.tunB->waitForWritten(1).size(), 1u);
  pair.tunA->injectAtClose(numbered(2));
  pair.a->close();
  auto written = pair.tunB->waitForWritten(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], numbered(2));
}

}  // namespace
}  // namespace engine::wireguard
