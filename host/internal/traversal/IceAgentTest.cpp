/*
 * Runs ICE agents against each other in a simulated UDP network and checks gathering, connection,
 * authentication, role conflicts, consent and shutdown. What an agent wants sent passes through
 * emit and route, where NAT and loss are applied, into a queue that deliver empties into STUN
 * servers or other agents, whose answers join the same queue. Time is a plain variable that
 * runUntil moves from one agent deadline to the next, so hours pass at once and durations can be
 * compared exactly. A test adds nodes, gathers, lets gathering finish, and then connects, because
 * candidates are handed over once.
 */
#include "host/internal/traversal/IceAgent.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "host/internal/traversal/PublicIPv4.h"

namespace engine::traversal {
namespace {

using Address = std::array<std::uint8_t, 4>;
using halcyra::Bytes;
using namespace std::chrono_literals;

// Timers of a side that waits long for its peer. At one request per second, 65535 requests last
// about 18 hours, so the request count does not give up on a pair before the 4-hour timeout does.
IceAgentSettings hostSettings() {
  IceAgentSettings settings;
  settings.failedTimeout = std::chrono::hours(4);
  settings.checkInterval = 1000ms;
  settings.maxBindingRequests = 65535;
  return settings;
}

// A deterministic network of agents, STUN servers and port-preserving NATs with
// endpoint-dependent filtering (as Linux masquerading behaves), on a fake clock.
class Network {
 public:
  // With natPublic set, address is the inside address, and other nodes reach this one at natPublic
  // with the same port. Application data the agent hands out collects in received, in order of
  // arrival.
  struct Node {
    IceAgent agent;
    Address address;
    std::uint16_t port;
    std::optional<Address> natPublic;
    std::vector<Bytes> received;
  };

  // Starts an hour after the zero time, so that a real moment is never equal to the
  // default-constructed times an agent begins with.
  IceTime now = IceTime{} + 1h;
  // Returns true to lose a datagram; left empty, nothing is lost. It sees the source after NAT
  // translation. A lost datagram still counts in sendTimesTo but does not show in sentTo.
  std::function<bool(const IceEndpoint& from, const IceEndpoint& to, const Bytes&)> drop;

  // A tieBreaker of 0 stands for the default, 2 for the controlling and 1 for the controlled side.
  // Two nodes of the same role therefore need explicit values, or they would tie. The returned
  // reference stays valid when more nodes are added, since each node has its own allocation.
  Node& add(IceRole role, Address address, std::uint16_t port, std::optional<Address> natPublic = std::nullopt,
            IceAgentSettings settings = {}, std::uint64_t tieBreaker = 0) {
    if (tieBreaker == 0) tieBreaker = role == IceRole::controlling ? 2 : 1;
    nodes_.push_back(std::make_unique<Node>(
        Node{IceAgent(settings, role, IceCredentials::random(), tieBreaker), address, port, natPublic, {}}));
    return *nodes_.back();
  }
  void addStunServer(const IceEndpoint& server) { stunServers_.insert(server); }

  // A public client (11.0.0.2:40000, controlling) and host (11.0.0.3:50000,
  // controlled, with the host's timers), both gathered without STUN.
  std::pair<Node&, Node&> publicClientAndHost() {
    auto& client = add(IceRole::controlling, {11, 0, 0, 2}, 40000);
    auto& host = add(IceRole::controlled, {11, 0, 0, 3}, 50000, std::nullopt, hostSettings());
    gather(client, {});
    gather(host, {});
    return {client, host};
  }
  // Exchanges candidates and credentials and runs until both sides have a pair.
  bool connect(Node& a, Node& b, milliseconds limit = milliseconds(5000)) {
    exchange(a, b);
    return runUntil([&] { return a.agent.state() == IceState::connected && b.agent.state() == IceState::connected; },
                    limit);
  }

  // The queries are queued here but not delivered; with servers given, the caller has to run the
  // network before reflexive candidates can appear.
  void gather(Node& node, std::vector<IceEndpoint> servers) {
    emit(node, node.agent.gather(now, {node.address}, node.port, servers));
  }
  // Hands over the candidates known at this moment, so gathering must be complete on both sides.
  // Refused candidates are skipped silently, as with a private address under publicOnly. The
  // checks from start wait in the queue, so b has its credentials before the first check of a
  // reaches it.
  void exchange(Node& a, Node& b) {
    for (const auto& c : a.agent.localCandidates()) b.agent.addRemoteCandidate(c.candidate());
    for (const auto& c : b.agent.localCandidates()) a.agent.addRemoteCandidate(c.candidate());
    emit(a, a.agent.start(now, b.agent.localCredentials()));
    emit(b, b.agent.start(now, a.agent.localCredentials()));
  }
  // Datagrams are queued and not delivered on the spot, so an agent is never entered again while
  // another agent's output is being handled.
  void emit(Node& node, IceOutput output) {
    for (auto& transmit : output.transmits) route(node, transmit);
    for (auto& data : output.received) node.received.push_back(std::move(data));
  }
  // Injects a datagram as if it came from the given source.
  void inject(Node& to, const IceEndpoint& from, Bytes bytes) {
    // Goes straight to the agent, past NAT, drop and both logs. Received data is there on return,
    // but an answer stays queued until the network runs again.
    emit(to, to.agent.receive(now, {to.address, to.port}, from, bytes));
  }

  void runFor(milliseconds duration) {
    runUntil([] { return false; }, duration);
  }
  // Returns true as soon as done holds and leaves the clock at that moment, which lets tests
  // measure how long something took. On reaching the limit it returns what done says then.
  bool runUntil(const std::function<bool()>& done, milliseconds limit) {
    const IceTime end = now + limit;
    // Datagrams queued earlier arrive before the first test of done, without the clock moving.
    deliver();
    while (!done()) {
      std::optional<IceTime> next;
      for (auto& node : nodes_) {
        const auto at = node->agent.nextDeadline();
        if (at && (!next || *at < *next)) next = at;
      }
      // Steps by at least 1 ms, so an agent that reports a deadline already reached cannot stop
      // the clock and loop forever. Without a deadline the clock moves by 100 ms, which still
      // reaches the limit.
      IceTime target = next ? std::max(*next, now + 1ms) : now + 100ms;
      if (target > end) {
        // A deadline exactly at the end has been served by now; a later one is left for the next
        // run. The clock lands on the end itself, so runFor(10ms) advances exactly 10 ms.
        now = end;
        return done();
      }
      now = target;
      // Every agent is ticked at each step, including those whose own deadline is still ahead.
      for (auto& node : nodes_) emit(*node, node->agent.tick(now));
      deliver();
    }
    return true;
  }

  // Lists what deliver has taken from the queue, with the source as seen after NAT. Lost and still
  // queued datagrams are absent, while those to an address without a node are included.
  std::vector<std::pair<IceEndpoint, Bytes>> sentTo(const IceEndpoint& to) const {
    std::vector<std::pair<IceEndpoint, Bytes>> out;
    for (const auto& [from, dst, bytes] : log_) {
      if (dst == to) out.emplace_back(from, bytes);
    }
    return out;
  }
  // Lists send attempts, including those that drop discards. With requestsOnly, application data
  // and STUN responses are left out.
  std::vector<IceTime> sendTimesTo(const IceEndpoint& to, bool requestsOnly = false) const {
    std::vector<IceTime> out;
    for (const auto& [at, dst, bytes] : times_) {
      const auto message = StunMessage::parse(bytes);
      if (dst == to && (!requestsOnly || (message && message->messageClass() == StunClass::request))) {
        out.push_back(at);
      }
    }
    return out;
  }

 private:
  void route(Node& node, const Transmit& transmit) {
    IceEndpoint source{node.address, node.port};
    // An agent may leave the local address unset or name its own socket; a different one fails the
    // test.
    EXPECT_TRUE(transmit.local == IceEndpoint{} || transmit.local == source);
    if (node.natPublic) {
      // The filter opens for this exact remote address and port and stays open for the rest of the
      // test. It opens even if drop then loses the datagram, because the NAT has already seen it
      // leave.
      opened_.insert({&node, transmit.remote});
      source.address = *node.natPublic;
    }
    // Recorded before the loss is decided, so retransmissions into a dead path can still be
    // counted.
    times_.push_back({now, transmit.remote, transmit.bytes});
    if (drop && drop(source, transmit.remote, transmit.bytes)) return;
    inflight_.push_back({source, transmit.remote, transmit.bytes});
  }

  // Works until the queue is empty, including answers that arise on the way. A whole exchange of
  // requests and responses thus takes no time on the fake clock.
  void deliver() {
    while (!inflight_.empty()) {
      // Moves the entry out before it is popped, because handling it may add to the queue.
      auto [from, to, bytes] = std::move(inflight_.front());
      inflight_.pop_front();
      log_.push_back({from, to, bytes});
      if (stunServers_.count(to) != 0) {
        const auto request = StunMessage::parse(bytes);
        if (request && request->messageClass() == StunClass::request) {
          // The server reports the source it sees, which for a node behind NAT is the translated
          // one. That is how the agent learns its reflexive address.
          inflight_.push_back({to, from,
                               StunMessageBuilder(StunClass::successResponse, stun::bindingMethod,
                                                  request->transactionId())
                                   .addXorMappedAddress(from)
                                   .finish({}, true)});
        }
        continue;
      }
      for (auto& node : nodes_) {
        // A node behind NAT cannot be reached at its inside address, not even by a node that knows
        // it.
        const bool direct = !node->natPublic && node->address == to.address && node->port == to.port;
        // Requires an earlier datagram from this node to the very endpoint that is now sending.
        // Without it the datagram vanishes, as it does when no node has the address.
        const bool translated = node->natPublic && *node->natPublic == to.address && node->port == to.port &&
                                opened_.count({node.get(), from}) != 0;
        if (direct || translated) {
          emit(*node, node->agent.receive(now, {node->address, node->port}, from, bytes));
          break;
        }
      }
    }
  }

  struct Flight {
    IceEndpoint from;
    IceEndpoint to;
    Bytes bytes;
  };
  // Held by pointer so that references from add and the node pointers in opened_ survive growth of
  // the vector.
  std::vector<std::unique_ptr<Node>> nodes_;
  std::set<IceEndpoint> stunServers_;
  std::set<std::pair<Node*, IceEndpoint>> opened_;
  std::deque<Flight> inflight_;
  std::vector<Flight> log_;
  struct Sent {
    IceTime at;
    IceEndpoint to;
    Bytes bytes;
  };
  std::vector<Sent> times_;
};

bool connected(const Network::Node& node) { return node.agent.state() == IceState::connected; }

TEST(IceAgent, PublicHostsConnectAndCarryData) {
  Network net;
  auto [client, host] = net.publicClientAndHost();
  EXPECT_TRUE(client.agent.gatheringComplete());
  ASSERT_TRUE(net.connect(client, host));

  const auto pair = client.agent.selectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.address, (IceEndpoint{{11, 0, 0, 3}, 50000}));
  EXPECT_EQ(host.agent.selectedPair()->remote.address, (IceEndpoint{{11, 0, 0, 2}, 40000}));

  const Bytes hello{'Z', 'Q', 'W', 1, 'h', 'i'};
  // Dereferencing the result of send relies on the connection asserted above, since without a
  // selected pair there is no datagram.
  net.emit(client, {{*client.agent.send(hello)}, {}});
  net.runFor(10ms);
  // Exactly one entry also shows that the STUN traffic of the connection was not passed on as
  // application data.
  ASSERT_EQ(host.received.size(), 1u);
  EXPECT_EQ(host.received[0], hello);
  net.emit(host, {{*host.agent.send(hello)}, {}});
  net.runFor(10ms);
  ASSERT_EQ(client.received.size(), 1u);
}

TEST(IceAgent, ClientBehindNatConnectsThroughItsReflexiveAddress) {
  Network net;
  const IceEndpoint stunA{{11, 0, 0, 10}, 3478};
  const IceEndpoint stunB{{11, 0, 0, 11}, 3478};
  net.addStunServer(stunA);
  net.addStunServer(stunB);
  auto& client = net.add(IceRole::controlling, {10, 77, 0, 2}, 40000, Address{11, 0, 0, 1});
  auto& host = net.add(IceRole::controlled, {11, 0, 0, 3}, 50000, std::nullopt, hostSettings());
  // One server is named twice; neither the repetition nor the second server may add a candidate.
  net.gather(client, {stunA, stunB, stunA});
  net.gather(host, {});
  ASSERT_TRUE(net.runUntil([&] { return client.agent.gatheringComplete(); }, 5s));

  // One reflexive candidate: both servers see the same mapping.
  const auto& candidates = client.agent.localCandidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[1].type, CandidateType::serverReflexive);
  const std::string text = candidates[1].candidate().text();
  EXPECT_TRUE(text.ends_with(" 11.0.0.1 40000 typ srflx raddr 10.77.0.2 rport 40000")) << text;
  EXPECT_TRUE(candidate(text, true)) << text;
  // The host refuses the private host candidate of the client.
  EXPECT_FALSE(host.agent.addRemoteCandidate(candidates[0].candidate()));

  ASSERT_TRUE(net.connect(client, host));
  EXPECT_EQ(host.agent.selectedPair()->remote.address, (IceEndpoint{{11, 0, 0, 1}, 40000}));
}

TEST(IceAgent, HostBehindNatIsReachedOnceItsOwnChecksOpenTheWay) {
  Network net;
  const IceEndpoint stun{{11, 0, 0, 10}, 3478};
  net.addStunServer(stun);
  auto& client = net.add(IceRole::controlling, {10, 77, 0, 2}, 40000, Address{11, 0, 0, 1});
  auto& host = net.add(IceRole::controlled, {10, 88, 0, 2}, 50000, Address{11, 0, 0, 5}, hostSettings());
  net.gather(client, {stun});
  net.gather(host, {stun});
  ASSERT_TRUE(net.runUntil([&] { return client.agent.gatheringComplete() && host.agent.gatheringComplete(); }, 5s));
  ASSERT_TRUE(net.connect(client, host, 10s));
}

TEST(IceAgent, ServerQueriesRetransmitWithinTheGatheringBudget) {
  Network net;
  auto& client = net.add(IceRole::controlling, {11, 0, 0, 2}, 40000);
  const IceEndpoint silent{{11, 0, 0, 99}, 3478};
  const IceTime start = net.now;
  net.gather(client, {silent});
  EXPECT_FALSE(client.agent.gatheringComplete());
  ASSERT_TRUE(net.runUntil([&] { return client.agent.gatheringComplete(); }, 10s));
  EXPECT_EQ(net.now - start, 4000ms);
  std::vector<milliseconds> offsets;
  for (auto at : net.sendTimesTo(silent)) offsets.push_back(std::chrono::duration_cast<milliseconds>(at - start));
  // The wait starts at 500 ms and doubles: 500, 1000, then 2000. The next query would be due at
  // 7500 ms, beyond the 4000 ms budget, so four leave and gathering ends at exactly 4000 ms with
  // the host candidate alone.
  EXPECT_EQ(offsets, (std::vector<milliseconds>{0ms, 500ms, 1500ms, 3500ms}));
  EXPECT_EQ(client.agent.localCandidates().size(), 1u);
}

TEST(IceAgent, RemoteFilterIgnoresPrivateAndRelayedCandidates) {
  IceAgent agent({}, IceRole::controlling, IceCredentials::random(), 1);
  EXPECT_TRUE(agent.addRemoteCandidate(*Candidate::parse("1 1 udp 100 8.8.8.8 3478 typ host")));
  // The private related address does no harm; the filter looks at the candidate's own address.
  EXPECT_TRUE(agent.addRemoteCandidate(*Candidate::parse("1 1 udp 100 8.8.4.4 3478 typ srflx raddr 10.0.0.1 rport 1")));
  EXPECT_FALSE(agent.addRemoteCandidate(*Candidate::parse("1 1 udp 100 10.0.0.1 3478 typ host")));
  EXPECT_FALSE(agent.addRemoteCandidate(*Candidate::parse("1 1 udp 100 100.64.1.1 3478 typ host")));
  EXPECT_FALSE(agent.addRemoteCandidate(*Candidate::parse("1 1 udp 100 9.9.9.9 3478 typ relay raddr 1.1.1.1 rport 1")));
  EXPECT_FALSE(agent.addRemoteCandidate(*Candidate::parse("1 1 tcp 100 9.9.9.9 3478 typ host")));
  EXPECT_FALSE(agent.addRemoteCandidate(*Candidate::parse("1 2 udp 100 9.9.9.9 3478 typ host")));

  IceAgentSettings open;
  open.publicOnly = false;
  IceAgent loopback(open, IceRole::controlling, IceCredentials::random(), 1);
  EXPECT_TRUE(loopback.addRemoteCandidate(*Candidate::parse("1 1 udp 100 10.0.0.1 3478 typ host")));
}

// A valid check from the client, changed one way or another, must get no answer and
// change nothing at the host.
TEST(IceAgent, DropsChecksThatFailAuthenticationOrFiltering) {
  const Address clientAddress{11, 0, 0, 2};
  // The datagram is built by a function because each round has fresh random credentials, known
  // only once the host exists.
  struct Case {
    const char* name;
    std::function<Bytes(const IceCredentials& host, const IceCredentials& client)> make;
    IceEndpoint from;
  };
  const IceEndpoint publicSource{clientAddress, 40000};
  // Builds a check as the client would send it: the user name is the receiver's fragment, a colon
  // and the sender's, and the key is the receiver's password. The flags leave out one part at a
  // time.
  auto request = [](const std::string& username, const std::string& key, bool fingerprint, bool priority,
                    bool role) {
    StunMessageBuilder builder(StunClass::request, stun::bindingMethod, randomTransactionId());
    builder.addUsername(username);
    if (priority) builder.addPriority(1862270975);
    if (role) builder.addIceControlling(99);
    // Asks for nomination, so a check accepted by mistake could show up as a selected pair.
    builder.addUseCandidate();
    return builder.finish(halcyra::asBytes(key), fingerprint);
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [&](auto& h, auto& c) { return request(h.ufrag + ":" + c.ufrag, h.password + "x", true, true, true); },
       publicSource},
      {"no integrity", [&](auto& h, auto& c) { return request(h.ufrag + ":" + c.ufrag, "", true, true, true); },
       publicSource},
      {"other user fragment",
       [&](auto& h, auto& c) { return request("zzzz:" + c.ufrag, h.password, true, true, true); }, publicSource},
      {"other remote fragment",
       [&](auto& h, auto&) { return request(h.ufrag + ":yyyy", h.password, true, true, true); }, publicSource},
      {"no fingerprint",
       [&](auto& h, auto& c) { return request(h.ufrag + ":" + c.ufrag, h.password, false, true, true); },
       publicSource},
      {"no priority",
       [&](auto& h, auto& c) { return request(h.ufrag + ":" + c.ufrag, h.password, true, false, true); },
       publicSource},
      {"no role", [&](auto& h, auto& c) { return request(h.ufrag + ":" + c.ufrag, h.password, true, true, false); },
       publicSource},
      {"private source",
       [&](auto& h, auto& c) { return request(h.ufrag + ":" + c.ufrag, h.password, true, true, true); },
       IceEndpoint{{192, 168, 1, 5}, 40000}},
      {"truncated",
       [&](auto& h, auto& c) {
         auto bytes = request(h.ufrag + ":" + c.ufrag, h.password, true, true, true);
         // The size stays a multiple of four but falls short of the length given in the message
         // header.
         bytes.resize(bytes.size() - 4);
         return bytes;
       },
       publicSource},
      {"flipped bit",
       [&](auto& h, auto& c) {
         auto bytes = request(h.ufrag + ":" + c.ufrag, h.password, false, true, true);
         // The 20-byte header and the 4-byte attribute header put the user name, which is added
         // first, at byte 24. This changes its second character.
         bytes[25] ^= 0x20;
         return bytes;
       },
       publicSource},
  };
  for (const auto& c : cases) {
    // Each case gets its own network, so a state change in one cannot hide or cause a failure in
    // the next.
    Network net;
    auto& host = net.add(IceRole::controlled, {11, 0, 0, 3}, 50000, std::nullopt, hostSettings());
    net.gather(host, {});
    const auto clientCredentials = IceCredentials::random();
    // The client is known as a candidate but has no node, so the host's own checks go unanswered
    // and the host stays in checking unless the injected datagram moves it.
    host.agent.addRemoteCandidate(*Candidate::parse("1 1 udp 2130706431 11.0.0.2 40000 typ host"));
    net.emit(host, host.agent.start(net.now, clientCredentials));
    net.runFor(50ms);
    // Checks already sent are left out of the comparison; what follows the injection is examined
    // one by one.
    const auto before = net.sentTo(c.from).size();
    net.inject(host, c.from, c.make(host.agent.localCredentials(), clientCredentials));
    net.runFor(5ms);
    // Only its own paced checks may leave; none of them is an answer.
    for (std::size_t i = before; i < net.sentTo(c.from).size(); ++i) {
      const auto message = StunMessage::parse(net.sentTo(c.from)[i].second);
      ASSERT_TRUE(message) << c.name;
      EXPECT_EQ(message->messageClass(), StunClass::request) << c.name;
    }
    EXPECT_EQ(host.agent.state(), IceState::checking) << c.name;
    EXPECT_FALSE(host.agent.selectedPair()) << c.name;
  }
}

TEST(IceAgent, DataFromOtherSourcesIsNotDelivered) {
  Network net;
  auto [client, host] = net.publicClientAndHost();
  net.inject(host, {{11, 0, 0, 2}, 40000}, Bytes{'Z', 1});  // before any pair is selected
  ASSERT_TRUE(net.connect(client, host));
  // The first has the wrong address and the next the wrong port; the last matches the selected
  // pair in both.
  net.inject(host, {{11, 0, 0, 9}, 40000}, Bytes{'Z', 2});
  net.inject(host, {{11, 0, 0, 2}, 40001}, Bytes{'Z', 3});
  net.inject(host, {{11, 0, 0, 2}, 40000}, Bytes{'Z', 4});
  // One entry also shows that data from before the selection was discarded and not kept for later
  // delivery.
  ASSERT_EQ(host.received.size(), 1u);
  EXPECT_EQ(host.received[0], (Bytes{'Z', 4}));
}

TEST(IceAgent, RoleConflictIsResolvedByTheTieBreaker) {
  Network net;
  // Both begin as controlling with explicit tie-breakers. The larger value, 2000, keeps the role
  // and the smaller one gives way.
  auto& a = net.add(IceRole::controlling, {11, 0, 0, 2}, 40000, std::nullopt, {}, 1000);
  auto& b = net.add(IceRole::controlling, {11, 0, 0, 3}, 50000, std::nullopt, {}, 2000);
  net.gather(a, {});
  net.gather(b, {});
  ASSERT_TRUE(net.connect(a, b));
  EXPECT_EQ(a.agent.role(), IceRole::controlled);
  EXPECT_EQ(b.agent.role(), IceRole::controlling);
}

TEST(IceAgent, ConsentKeepsThePathAndItsLossFailsIt) {
  Network net;
  // References rather than a structured binding, which clang 14 cannot capture in a lambda.
  auto nodes = net.publicClientAndHost();
  auto& client = nodes.first;
  auto& host = nodes.second;
  ASSERT_TRUE(net.connect(client, host));

  // Keepalive requests every 3 seconds keep both sides connected.
  const IceTime quietStart = net.now;
  net.runFor(30s);
  EXPECT_TRUE(connected(client));
  EXPECT_TRUE(connected(host));
  const auto keepalives = net.sendTimesTo({{11, 0, 0, 3}, 50000}, true);
  const auto during = std::count_if(keepalives.begin(), keepalives.end(), [&](IceTime at) { return at > quietStart; });
  // 30 s at one request per 3 s makes 10; one more or less depends on where the window falls
  // between two requests.
  EXPECT_GE(during, 9);
  EXPECT_LE(during, 11);

  // The path goes dark: disconnected after 10 s, failed after 20 s on the client;
  // the host only fails after hours.
  net.drop = [](const IceEndpoint&, const IceEndpoint&, const Bytes&) { return true; };
  const IceTime darkAt = net.now;
  ASSERT_TRUE(net.runUntil([&] { return client.agent.state() == IceState::disconnected; }, 11s));
  // The timeouts count from the last authenticated traffic, which may be slightly older than the
  // moment the path went dark. The bounds therefore allow less than the full 10 s here and at most
  // 20 s below.
  EXPECT_GE(net.now - darkAt, 9s);
  ASSERT_TRUE(net.runUntil([&] { return client.agent.state() == IceState::failed; }, 11s));
  EXPECT_LE(net.now - darkAt, 20s);
  EXPECT_FALSE(client.agent.send(Bytes{'Z'}));
  EXPECT_EQ(host.agent.state(), IceState::disconnected);
  net.runFor(60s);
  EXPECT_EQ(host.agent.state(), IceState::disconnected);
}

TEST(IceAgent, DisconnectedPathRecoversWhenConsentReturns) {
  Network net;
  // References rather than a structured binding, which clang 14 cannot capture in a lambda.
  auto nodes = net.publicClientAndHost();
  auto& client = nodes.first;
  auto& host = nodes.second;
  ASSERT_TRUE(net.connect(client, host));
  net.drop = [](const IceEndpoint&, const IceEndpoint&, const Bytes&) { return true; };
  ASSERT_TRUE(net.runUntil([&] { return client.agent.state() == IceState::disconnected; }, 11s));
  // The path returns before the client's 20 s are over, while it is disconnected and not yet
  // failed. The 4 s below cover one keepalive interval of 3 s.
  net.drop = nullptr;
  ASSERT_TRUE(net.runUntil([&] { return connected(client) && connected(host); }, 4s));
}

TEST(IceAgent, ChecksWithoutAnAnswerFailAfterTheTimeouts) {
  Network net;
  auto& client = net.add(IceRole::controlling, {11, 0, 0, 2}, 40000);
  net.gather(client, {});
  client.agent.addRemoteCandidate(*Candidate::parse("1 1 udp 2130706431 11.0.0.77 50000 typ host"));
  const IceTime start = net.now;
  net.emit(client, client.agent.start(net.now, IceCredentials::random()));
  ASSERT_TRUE(net.runUntil([&] { return client.agent.state() == IceState::failed; }, 40s));
  // The sum of the 10 s until disconnected and the further 20 s until failed. The requests run out
  // long before, so a failed pair alone does not end the agent early.
  EXPECT_EQ(net.now - start, 30s);
  // Seven requests to the silent pair, one check interval apart.
  EXPECT_EQ(net.sendTimesTo({{11, 0, 0, 77}, 50000}).size(), 7u);
}

TEST(IceAgent, NominatesTheBestValidPair) {
  Network net;
  auto [client, host] = net.publicClientAndHost();
  // A second, lower-priority candidate that nothing answers must not hold up the
  // nomination beyond its wait.
  client.agent.addRemoteCandidate(*Candidate::parse("9 1 udp 1 11.0.0.50 50000 typ host"));
  ASSERT_TRUE(net.connect(client, host, 2s));
  EXPECT_EQ(client.agent.selectedPair()->remote.address, (IceEndpoint{{11, 0, 0, 3}, 50000}));
}

TEST(IceAgent, ClosedAgentIgnoresEverything) {
  Network net;
  auto& client = net.add(IceRole::controlling, {11, 0, 0, 2}, 40000);
  // The silent server leaves a query open, so closing has to cancel its retransmission as well.
  net.gather(client, {{{11, 0, 0, 99}, 3478}});
  client.agent.close();
  EXPECT_EQ(client.agent.state(), IceState::closed);
  EXPECT_FALSE(client.agent.nextDeadline());
  // One second later is past the 500 ms at which the open query would have been repeated.
  EXPECT_TRUE(client.agent.tick(net.now + 1s).transmits.empty());
  EXPECT_FALSE(client.agent.addRemoteCandidate(*Candidate::parse("1 1 udp 1 8.8.8.8 1 typ host")));
}

}  // namespace
}  // namespace engine::traversal
