#include "host/internal/wireguard/ProtocolCore.h"

#include <gtest/gtest.h>

#include "host/internal/wireguard/Messages.h"
#include "host/internal/wireguard/testing/CoreHarness.h"

namespace engine::wireguard {
namespace {

using namespace testing;

std::uint32_t typeOf(const Bytes& message) { return message::classify(message); }

class CorePair : public ::testing::Test {
 protected:
  explicit CorePair(CoreOptions bOptions = {}) : a("192.0.2.1:51820"), b("192.0.2.2:51820", bOptions) {}

  void SetUp() override {
    ASSERT_TRUE(a.set("private_key=" + a.privateHex() + "\npublic_key=" + b.publicHex() +
                          "\nendpoint=192.0.2.2:51820\nallowed_ip=10.0.0.2/32\n",
                      at(0)));
    ASSERT_TRUE(b.set("private_key=" + b.privateHex() + "\npublic_key=" + a.publicHex() +
                          "\nallowed_ip=10.0.0.1/32\n",
                      at(0)));
    a.core.setUp(true, at(0), a.out);
    b.core.setUp(true, at(0), b.out);
  }

  // Runs the handshake that a's first packet starts; returns what b delivered.
  Bytes handshake(double when, const Bytes& first) {
    EXPECT_FALSE(sealPacket(a, at(when), first));
    auto initiation = a.out.take();
    EXPECT_EQ(initiation.size(), 1u);
    if (initiation.size() != 1) return {};
    EXPECT_EQ(typeOf(initiation[0].second), 1u);
    deliver(b, at(when), a.endpoint, initiation[0].second);
    auto response = b.out.take();
    EXPECT_EQ(response.size(), 1u);
    if (response.size() != 1) return {};
    EXPECT_EQ(typeOf(response[0].second), 2u);
    EXPECT_EQ(response[0].first, a.endpoint);
    deliver(a, at(when), b.endpoint, response[0].second);
    auto staged = a.out.take();
    EXPECT_EQ(staged.size(), 1u);
    if (staged.size() != 1) return {};
    EXPECT_EQ(typeOf(staged[0].second), 4u);
    return deliver(b, at(when), a.endpoint, staged[0].second);
  }

  CoreNode a;
  CoreNode b;
};

TEST_F(CorePair, FirstPacketWaitsForTheHandshakeThenFlowsBothWays) {
  auto first = ipv4Packet("10.0.0.1", "10.0.0.2", "hello");
  EXPECT_EQ(handshake(1, first), first);

  auto reply = ipv4Packet("10.0.0.2", "10.0.0.1", "hello back");
  auto sealed = sealPacket(b, at(1.1), reply);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->first, a.endpoint);  // learnt from the initiation
  EXPECT_EQ(sealed->second.size() % 16, 0u);  // padded
  EXPECT_EQ(deliver(a, at(1.1), b.endpoint, sealed->second), reply);

  auto more = ipv4Packet("10.0.0.1", "10.0.0.2", "and more");
  auto again = sealPacket(a, at(1.2), more);
  ASSERT_TRUE(again);
  EXPECT_EQ(deliver(b, at(1.2), a.endpoint, again->second), more);
  EXPECT_TRUE(a.out.sent.empty());
  EXPECT_TRUE(b.out.sent.empty());
}

TEST_F(CorePair, ReplayedTamperedAndMisroutedPacketsAreDropped) {
  handshake(1, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
  auto packet = ipv4Packet("10.0.0.1", "10.0.0.2", "payload");
  auto sealed = sealPacket(a, at(2), packet);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(deliver(b, at(2), a.endpoint, sealed->second), packet);
  EXPECT_TRUE(deliver(b, at(2), a.endpoint, sealed->second).empty()) << "replay";

  struct Case {
    const char* what;
    std::size_t byte;
  };
  for (const Case& c : {Case{"receiver index", 4}, Case{"counter", 8}, Case{"ciphertext", 20}, Case{"tag", SIZE_MAX}}) {
    auto fresh = sealPacket(a, at(2), packet);
    ASSERT_TRUE(fresh);
    Bytes bad = fresh->second;
    std::size_t index = c.byte == SIZE_MAX ? bad.size() - 1 : c.byte;
    ASSERT_LT(index, bad.size());
    bad.at(index) ^= 0x01;
    EXPECT_TRUE(deliver(b, at(2), a.endpoint, bad).empty()) << c.what;
  }
  // An inner source address that b does not route to a is refused after decryption.
  auto spoofed = sealPacket(a, at(2), ipv4Packet("10.9.9.9", "10.0.0.2", "spoof"));
  ASSERT_TRUE(spoofed);
  EXPECT_TRUE(deliver(b, at(2), a.endpoint, spoofed->second).empty());
  // A destination without a peer is not sent at all.
  EXPECT_FALSE(sealPacket(a, at(2), ipv4Packet("10.0.0.1", "10.0.0.3", "nobody")));
  EXPECT_TRUE(a.out.sent.empty());
}

TEST_F(CorePair, AReplayedInitiationGetsNoResponse) {
  EXPECT_FALSE(sealPacket(a, at(1), ipv4Packet("10.0.0.1", "10.0.0.2", "x")));
  auto initiation = a.out.take().at(0).second;
  deliver(b, at(1), a.endpoint, initiation);
  EXPECT_EQ(b.out.take().size(), 1u);
  deliver(b, at(3), a.endpoint, initiation);
  EXPECT_TRUE(b.out.take().empty());
}

TEST_F(CorePair, ARoamingPeerIsFollowedOnlyForAuthenticPackets) {
  handshake(1, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
  auto moved = *Endpoint::parse("198.51.100.7:40000");
  auto forged = sealPacket(a, at(2), ipv4Packet("10.0.0.1", "10.0.0.2", "forged"));
  ASSERT_TRUE(forged);
  forged->second.back() ^= 1;
  deliver(b, at(2), moved, forged->second);
  EXPECT_EQ(sealPacket(b, at(2), ipv4Packet("10.0.0.2", "10.0.0.1", "r"))->first, a.endpoint);

  auto genuine = sealPacket(a, at(3), ipv4Packet("10.0.0.1", "10.0.0.2", "from elsewhere"));
  ASSERT_TRUE(genuine);
  EXPECT_FALSE(deliver(b, at(3), moved, genuine->second).empty());
  EXPECT_EQ(sealPacket(b, at(3), ipv4Packet("10.0.0.2", "10.0.0.1", "r"))->first, moved);
}

TEST_F(CorePair, TimersKeepAliveRetransmitRekeyAndForget) {
  // No response: the initiation is repeated after the rekey timeout (5 s + jitter).
  EXPECT_FALSE(sealPacket(a, at(1), ipv4Packet("10.0.0.1", "10.0.0.2", "x")));
  a.out.take();
  a.core.tick(at(5.9), a.out);
  EXPECT_TRUE(a.out.take().empty());
  a.core.tick(at(6.4), a.out);
  auto retry = a.out.take();
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(typeOf(retry[0].second), 1u);

  // Complete it with the retry; b then only receives, so after 10 s it sends a keepalive.
  deliver(b, at(6.4), a.endpoint, retry[0].second);
  deliver(a, at(6.4), b.endpoint, b.out.take().at(0).second);
  auto data = a.out.take();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_FALSE(deliver(b, at(6.4), a.endpoint, data[0].second).empty());
  b.core.tick(at(16.3), b.out);
  EXPECT_TRUE(b.out.sent.empty());
  b.core.tick(at(16.5), b.out);
  auto keepalive = b.out.take();
  ASSERT_EQ(keepalive.size(), 1u);
  EXPECT_EQ(keepalive[0].second.size(), message::transportMinSize);
  EXPECT_TRUE(deliver(a, at(16.5), b.endpoint, keepalive[0].second).empty());

  // After 120 s the initiator's next packet still goes out and starts a new handshake.
  auto late = sealPacket(a, at(127), ipv4Packet("10.0.0.1", "10.0.0.2", "late"));
  EXPECT_TRUE(late);
  auto rekey = a.out.take();
  ASSERT_EQ(rekey.size(), 1u);
  EXPECT_EQ(typeOf(rekey[0].second), 1u);

  // After 180 s the old session is unusable: packets wait for a new one.
  EXPECT_FALSE(sealPacket(a, at(187), ipv4Packet("10.0.0.1", "10.0.0.2", "too late")));

  // Everything is forgotten 540 s after the last session was made.
  EXPECT_GT(a.core.indexCount(), 0u);
  for (double t = 187; t <= 6.4 + 540 + 1; t += 5) a.core.tick(at(t), a.out);
  auto peer = a.core.findPeer(b.publicKey);
  std::lock_guard lock(peer->mutex);
  EXPECT_FALSE(peer->current);
  EXPECT_FALSE(peer->previous);
  EXPECT_TRUE(peer->staged.empty());
}

TEST_F(CorePair, PersistentKeepaliveStartsAHandshakeAndRepeats) {
  ASSERT_TRUE(a.set("public_key=" + b.publicHex() + "\npersistent_keepalive_interval=15\n", at(1)));
  auto initiation = a.out.take();
  ASSERT_EQ(initiation.size(), 1u);
  deliver(b, at(1), a.endpoint, initiation[0].second);
  deliver(a, at(1), b.endpoint, b.out.take().at(0).second);
  auto first = a.out.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].second.size(), message::transportMinSize);
  a.core.tick(at(15.9), a.out);
  EXPECT_TRUE(a.out.sent.empty());
  a.core.tick(at(16.1), a.out);
  auto second = a.out.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].second.size(), message::transportMinSize);
}

TEST_F(CorePair, KeepalivesGoOnlyToPeersWithACurrentSession) {
  a.core.sendKeepalivesToPeersWithCurrentKeypair(at(1), a.out);
  EXPECT_TRUE(a.out.sent.empty());
  handshake(1, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
  a.core.sendKeepalivesToPeersWithCurrentKeypair(at(2), a.out);
  auto sent = a.out.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.size(), message::transportMinSize);
}

// a's clock after `monotonic` seconds of the test, its boot clock `boot` seconds on.
Instant clockOfA(double monotonic, double boot) {
  Instant now = at(monotonic);
  now.boot = Nanos(std::chrono::hours(2)) + Nanos(static_cast<std::int64_t>(boot * 1e9));
  now.wall = at(boot).wall;
  return now;
}

struct GapCase {
  const char* name;
  double monotonic;  // a's monotonic clock after the gap
  double boot;       // its boot clock (and the peer's time)
};
void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class CorePairGap : public CorePair, public ::testing::WithParamInterface<GapCase> {};

// While a stood still (stopped, or the machine asleep) b's session ran out and b kept
// initiating; those initiations wait in a's socket. Answering them would overwrite a's
// own fresh handshake and hold its next initiation back for REKEY_TIMEOUT (5 s): a
// leaves them unanswered and its one fresh initiation carries the first packet.
TEST_P(CorePairGap, StaleInitiationsGoUnansweredAndOneFreshHandshakeCarriesTheFirstPacket) {
  const auto first = ipv4Packet("10.0.0.1", "10.0.0.2", "before");
  ASSERT_EQ(handshake(1, first), first);
  a.core.tick(clockOfA(2, 2), a.out);
  ASSERT_TRUE(a.out.take().empty());

  const auto fromB = ipv4Packet("10.0.0.2", "10.0.0.1", "b wants a");
  std::vector<Bytes> queued;
  for (const double when : {GetParam().boot - 10, GetParam().boot - 5}) {
    queued.push_back(freshInitiation(b, a.publicKey, at(when), fromB));
    ASSERT_FALSE(queued.back().empty());
  }

  const auto resumed = clockOfA(GetParam().monotonic, GetParam().boot);
  for (const auto& initiation : queued) deliver(a, resumed, b.endpoint, initiation);
  const auto after = ipv4Packet("10.0.0.1", "10.0.0.2", "after");
  EXPECT_FALSE(sealPacket(a, resumed, after));
  auto sent = a.out.take();
  ASSERT_EQ(sent.size(), 1u) << "one fresh initiation, no response to a stale one";
  ASSERT_EQ(typeOf(sent[0].second), 1u);

  deliver(b, at(GetParam().boot), a.endpoint, sent[0].second);
  auto response = b.out.take();
  ASSERT_EQ(response.size(), 1u);
  deliver(a, resumed, b.endpoint, response[0].second);
  auto staged = a.out.take();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(deliver(b, at(GetParam().boot), a.endpoint, staged[0].second), after);

  // Answered, a takes initiations again.
  const auto later = freshInitiation(b, a.publicKey, at(GetParam().boot + 1), fromB);
  deliver(a, clockOfA(GetParam().monotonic + 1, GetParam().boot + 1), b.endpoint, later);
  auto answer = a.out.take();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(typeOf(answer[0].second), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CorePairGap,
                         ::testing::Values(GapCase{"stoppedFor200Seconds", 202, 202},
                                           GapCase{"asleepFor10Minutes", 3, 602}),
                         [](const auto& param) { return std::string(param.param.name); });

class LoadedResponder : public CorePair {
 protected:
  LoadedResponder() : CorePair(CoreOptions{0}) {}
};

TEST_F(LoadedResponder, AnswersWithACookieAndAcceptsTheRetryThatCarriesIt) {
  EXPECT_FALSE(sealPacket(a, at(1), ipv4Packet("10.0.0.1", "10.0.0.2", "x")));
  auto initiation = a.out.take().at(0).second;
  deliver(b, at(1), a.endpoint, initiation);
  auto cookie = b.out.take();
  ASSERT_EQ(cookie.size(), 1u);
  EXPECT_EQ(typeOf(cookie[0].second), 3u);
  // The same initiation from another address does not carry that address's cookie.
  deliver(a, at(1), b.endpoint, cookie[0].second);
  a.core.tick(at(6.5), a.out);
  auto retry = a.out.take();
  ASSERT_EQ(retry.size(), 1u);
  deliver(b, at(6.5), *Endpoint::parse("192.0.2.99:1"), retry[0].second);
  EXPECT_EQ(typeOf(b.out.take().at(0).second), 3u);
  deliver(b, at(6.5), a.endpoint, retry[0].second);
  auto response = b.out.take();
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(typeOf(response[0].second), 2u);
  deliver(a, at(6.5), b.endpoint, response[0].second);
  auto data = a.out.take();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_FALSE(deliver(b, at(6.5), a.endpoint, data[0].second).empty());
}

TEST_F(CorePair, ACookieReplyForAnotherHandshakeIsIgnored) {
  EXPECT_FALSE(sealPacket(a, at(1), ipv4Packet("10.0.0.1", "10.0.0.2", "x")));
  auto initiation = a.out.take().at(0).second;
  Bytes reply(message::cookieReplySize, 0);
  reply[0] = 3;
  std::memcpy(reply.data() + 4, initiation.data() + 4, 4);
  deliver(a, at(1), b.endpoint, reply);  // garbage under a valid index: no cookie taken
  a.core.tick(at(6.5), a.out);
  auto retry = a.out.take();
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(Bytes(retry[0].second.end() - 16, retry[0].second.end()), Bytes(16, 0));
}

}  // namespace
}  // namespace engine::wireguard

namespace engine::wireguard {
namespace {

using namespace testing;

// Message counters: a rekey past rekeyAfterMessages, no sending at rejectAfterMessages.
TEST_F(CorePair, CountersRekeyAndThenRefuseTheSession) {
  handshake(1, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
  auto peer = a.core.findPeer(b.publicKey);
  {
    std::lock_guard lock(peer->mutex);
    peer->current->sendNonce = timing::rekeyAfterMessages + 1;
  }
  // (Past the five seconds that keep initiations apart.)
  EXPECT_TRUE(sealPacket(a, at(7), ipv4Packet("10.0.0.1", "10.0.0.2", "y")));
  auto rekey = a.out.take();
  ASSERT_EQ(rekey.size(), 1u);
  EXPECT_EQ(typeOf(rekey[0].second), 1u);
  {
    std::lock_guard lock(peer->mutex);
    peer->current->sendNonce = timing::rejectAfterMessages - 1;
  }
  EXPECT_TRUE(sealPacket(a, at(9), ipv4Packet("10.0.0.1", "10.0.0.2", "last")));
  EXPECT_FALSE(sealPacket(a, at(9), ipv4Packet("10.0.0.1", "10.0.0.2", "one too many")));
  std::lock_guard lock(peer->mutex);
  EXPECT_EQ(peer->staged.size(), 1u);
}

// a with a second peer, c, and a session with each.
class CoreTrio : public CorePair {
 protected:
  CoreTrio() : c("192.0.2.3:51820") {}

  void SetUp() override {
    CorePair::SetUp();
    ASSERT_TRUE(a.set("public_key=" + c.publicHex() + "\nendpoint=192.0.2.3:51820\nallowed_ip=10.0.0.3/32\n", at(0)));
    ASSERT_TRUE(c.set("private_key=" + c.privateHex() + "\npublic_key=" + a.publicHex() +
                          "\nallowed_ip=10.0.0.1/32\n",
                      at(0)));
    c.core.setUp(true, at(0), c.out);
    handshake(1, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
    // a's handshake with c, by hand: its first packet waits for it.
    EXPECT_FALSE(sealPacket(a, at(1), ipv4Packet("10.0.0.1", "10.0.0.3", "y")));
    deliver(c, at(1), a.endpoint, a.out.take().at(0).second);
    deliver(a, at(1), c.endpoint, c.out.take().at(0).second);
    EXPECT_EQ(deliver(c, at(1), a.endpoint, a.out.take().at(0).second), ipv4Packet("10.0.0.1", "10.0.0.3", "y"));
  }

  CoreNode c;
};

// A batch as the TUN gives it: packets to two peers in runs, and packets no peer takes,
// between them. Each peer's packets get its nonces in batch order and open at that
// peer in that order; what has no peer gets nothing; a session's last nonces end
// mid-run, and the rest of the run waits for the next session, in order.
TEST_F(CoreTrio, ABatchTakesEachPeersNoncesInOrderAndKeepsTheRestWaiting) {
  struct Item {
    const char* destination;  // nullptr: not an IP packet
    bool routed;
  };
  const Item items[] = {{"10.0.0.2", true}, {"10.0.0.2", true}, {"10.0.0.9", false}, {"10.0.0.2", true},
                        {"10.0.0.3", true}, {nullptr, false},   {"10.0.0.3", true},  {"10.0.0.2", true}};
  const std::size_t count = std::size(items);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < count; ++i) {
    packets.push_back(items[i].destination
                          ? ipv4Packet("10.0.0.1", items[i].destination, "packet " + std::to_string(i))
                          : Bytes(30, 0x11));
  }
  // Buffers with room around the packets, as the TUN side reads them; sealing is in place.
  std::vector<Bytes> buffers;
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<std::size_t> lengths;
  const auto batchOf = [&](std::vector<std::size_t> indexes) {
    buffers.clear();
    spans.clear();
    lengths.clear();
    for (std::size_t i : indexes) {
      Bytes& buffer = buffers.emplace_back(ProtocolCore::headroom + packets[i].size() + ProtocolCore::tailroom, 0);
      std::memcpy(buffer.data() + ProtocolCore::headroom, packets[i].data(), packets[i].size());
      lengths.push_back(packets[i].size());
    }
    for (auto& buffer : buffers) spans.emplace_back(buffer);
  };
  batchOf({0, 1, 2, 3, 4, 5, 6, 7});
  std::vector<std::optional<Reserved>> reserved(count);
  a.core.reserveBatch(at(2), spans, lengths, reserved, a.out);
  std::uint64_t nextToB = 1, nextToC = 1;  // nonce 0 carried each handshake's first packet
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(reserved[i].has_value(), items[i].routed) << i;
    if (!reserved[i]) continue;
    const bool toB = std::string(items[i].destination) == "10.0.0.2";
    EXPECT_EQ(reserved[i]->endpoint, toB ? b.endpoint : c.endpoint) << i;
    EXPECT_EQ(reserved[i]->nonce, toB ? nextToB++ : nextToC++) << i;
    auto message = ProtocolCore::sealReserved(*reserved[i]);
    ASSERT_TRUE(message);
    EXPECT_EQ(deliver(toB ? b : c, at(2), a.endpoint, Bytes(message->begin(), message->end())), packets[i]) << i;
  }
  EXPECT_TRUE(a.out.sent.empty());

  auto peer = a.core.findPeer(b.publicKey);
  {
    std::lock_guard lock(peer->mutex);
    peer->current->sendNonce = timing::rejectAfterMessages - 2;
  }
  batchOf({0, 1, 3, 7});
  std::vector<std::optional<Reserved>> last(spans.size());
  a.core.reserveBatch(at(9), spans, lengths, last, a.out);
  ASSERT_TRUE(last[0] && last[1]);
  EXPECT_EQ(last[1]->nonce, timing::rejectAfterMessages - 1);
  EXPECT_FALSE(last[2] || last[3]);
  auto initiation = a.out.take();
  ASSERT_EQ(initiation.size(), 1u);
  EXPECT_EQ(typeOf(initiation[0].second), 1u);
  std::lock_guard lock(peer->mutex);
  ASSERT_EQ(peer->staged.size(), 2u);
  EXPECT_TRUE(std::equal(packets[7].begin(), packets[7].end(), peer->staged.back().begin() + ProtocolCore::headroom));
}

// A batch as the bind gives it, accepted together: packets of two peers in runs,
// with a datagram that did not open, a replay, a keepalive and a packet whose inner
// source belongs to the other peer between them. What passes is delivered in order;
// the rest is dropped as accept() drops it.
TEST_F(CoreTrio, ABatchAcceptsEachPeersPacketsInOrderAndDropsWhatAcceptWould) {
  struct Item {
    CoreNode* from;      // nullptr: a datagram that does not open
    const char* source;  // nullptr: a keepalive
    bool delivered;
  };
  const Item items[] = {{&b, "10.0.0.2", true},  {&c, "10.0.0.3", true},  {nullptr, nullptr, false},
                        {&b, "10.0.0.2", false},  // the first one again
                        {&b, "10.0.0.2", true},  {&c, "10.0.0.2", false}, {&b, nullptr, false},
                        {&c, "10.0.0.3", true}};
  const std::size_t count = std::size(items);
  std::vector<Bytes> datagrams(count), packets(count);
  std::vector<Endpoint> from(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (items[i].from == nullptr) {
      datagrams[i] = datagrams[0];
      datagrams[i][20] ^= 1;
      continue;
    }
    from[i] = items[i].from->endpoint;
    if (i == 3) {
      datagrams[i] = datagrams[0];
      packets[i] = packets[0];
      continue;
    }
    if (items[i].source == nullptr) {
      items[i].from->core.sendKeepalivesToPeersWithCurrentKeypair(at(2), items[i].from->out);
      datagrams[i] = items[i].from->out.take().at(0).second;
      continue;
    }
    packets[i] = ipv4Packet(items[i].source, "10.0.0.1", "packet " + std::to_string(i));
    auto sealed = sealPacket(*items[i].from, at(2), packets[i]);
    ASSERT_TRUE(sealed) << i;
    datagrams[i] = sealed->second;
  }
  std::vector<std::optional<Opened>> opened(count);
  for (std::size_t i = 0; i < count; ++i) opened[i] = a.core.open(at(2), datagrams[i]);
  EXPECT_FALSE(opened[2]);
  std::vector<std::span<std::uint8_t>> accepted(count);
  a.core.acceptBatch(at(2), from, opened, accepted, a.out);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(Bytes(accepted[i].begin(), accepted[i].end()), items[i].delivered ? packets[i] : Bytes{}) << i;
  }
  EXPECT_TRUE(a.out.sent.empty());
}

}  // namespace
}  // namespace engine::wireguard
