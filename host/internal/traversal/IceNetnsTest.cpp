// The direct path across real namespaces: a client behind an nft masquerading NAT,
// STUN from coturn, and as the other side either an independent ICE agent (aioice) or
// our own host side.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/internal/traversal/PublicIPv4.h"
#include "host/internal/traversal/Session.h"
#include "host/internal/traversal/testing/NatNetwork.h"
#include "host/internal/traversal/testing/SignalSkeleton.h"
#include "host/testing/Netns.h"

namespace engine::traversal {
namespace {

using namespace std::chrono_literals;
using engine::testing::NetworkNamespace;
using halcyra::Bytes;

// The NAT network, built afresh for each test.
class NatTopology : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies can use net_ without a
  // null check.
  void SetUp() override {
    if (const auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
    net_ = std::make_unique<testing::NatNetwork>();
  }
  void TearDown() override { net_.reset(); }

  // ASSERT_TRUE returns from the function it stands in without a value, so these helpers have to
  // be void.
  void startStun(NetworkNamespace& where, const std::string& address, int port, const NetworkNamespace& askFrom) {
    ASSERT_TRUE(net_->startStun(where, address, port, askFrom));
  }
  void startBothStunServers(const NetworkNamespace& askFrom) { ASSERT_TRUE(net_->startBothStunServers(askFrom)); }

  // The result is collected with get(), which lets a test ask for the gathers of both sides before
  // it collects either.
  template <typename F>
  auto inside(const NetworkNamespace& ns, F work) {
    return testing::NatNetwork::inside(ns, std::move(work));
  }

  std::unique_ptr<testing::NatNetwork> net_;
};

// The file a peer writes once it is ready; nothing when the peer ended first.
std::optional<nlohmann::json> waitForJson(const std::filesystem::path& path, engine::testing::ChildProcess& peer) {
  if (!engine::testing::waitUntilReady(peer, [&] { return std::filesystem::exists(path); })) return std::nullopt;
  std::ifstream in(path);
  // With exceptions turned off, a broken file gives a discarded value. That is not an object, so
  // the caller's is_object() check catches it.
  return nlohmann::json::parse(in, nullptr, false);
}

// A file that is not there gives an empty string, so this can go straight into a failure message.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sourceDir() {
  const char* dir = std::getenv("TOVEL_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// The client gathers behind the NAT while a Python aioice process runs as the controlled agent in
// the outer namespace. The two swap credentials and candidates through JSON files in the work
// directory, then the client connects, and an echo shows that data crosses both ways.
TEST_F(NatTopology, ClientBehindTheNatReachesAnIndependentAgentOverAPublicPath) {
  startBothStunServers(*net_->inner);
  auto& aioice = net_->outer->spawn({"/usr/bin/python3", sourceDir() + "/host/internal/traversal/testdata/aioice_peer.py",
                 net_->workdir.string(), "controlled"},
                (net_->workdir / "aioice.log").string());

  // A socket belongs to the network namespace of the thread that opens it, so gathering has to run
  // inside. Connect can then be called from the test's own thread.
  auto gathered = inside(*net_->inner, [&] {
    return Session::Gather(common::Context::background().withTimeout(10s), signalSkeleton("client"),
                           net_->settings);
  }).get();
  ASSERT_TRUE(gathered) << gathered.error();
  auto client = gathered.value();
  // The private host candidate is left out; the NAT's mapping is all the peer gets.
  ASSERT_EQ(client->signal().candidates.size(), 1u);
  const auto reflexive = Candidate::parse(client->signal().candidates[0]);
  ASSERT_TRUE(reflexive);
  // The client can know this address only from a STUN answer: it is the NAT's, not one of its own.
  EXPECT_EQ(reflexive->type, CandidateType::serverReflexive);
  EXPECT_EQ(reflexive->address, "11.0.0.1");

  const auto peer = waitForJson(net_->workdir / "local.json", aioice);
  ASSERT_TRUE(peer && peer->is_object()) << "aioice did not start: " << readAll(net_->workdir / "aioice.log");
  {
    nlohmann::json remote{{"ufrag", client->signal().username},
                          {"password", client->signal().password},
                          {"candidates", client->signal().candidates}};
    // Written under another name first, because a rename is atomic and the peer can then never
    // open a half-written remote.json. The unnamed stream is destroyed at the end of this
    // statement, which flushes the text before the rename.
    std::ofstream(net_->workdir / "remote.json.tmp") << remote.dump();
    std::filesystem::rename(net_->workdir / "remote.json.tmp", net_->workdir / "remote.json");
  }
  // Starting from a copy keeps the fields that are not set below equal on both sides; only the
  // side, the credentials and the candidates become the peer's.
  Signal host = client->signal();
  host.side = "host";
  host.username = (*peer)["ufrag"];
  host.password = (*peer)["password"];
  host.candidates = (*peer)["candidates"].get<std::vector<std::string>>();

  auto connection = client->Connect(common::Context::background().withTimeout(20s), host);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(client->Path());
  const auto path = connection.value()->path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(isPublicIPv4(path->remote.address.address));

  const Bytes hello{'Z', 'Q', 'W', 1, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(connection.value()->write(hello));
  std::array<std::uint8_t, 2053> buffer{};
  auto answer = std::async(std::launch::async, [&] { return connection.value()->read(buffer); });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "no echo from aioice";
  auto size = answer.get();
  ASSERT_TRUE(size);
  // The peer puts "echo:" in front of what it got, so the answer cannot be mistaken for the
  // client's own bytes. The escape \x01 ends before the h, which is not a hex digit.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(size.value())), "echo:ZQW\x01hello");
  EXPECT_TRUE(std::filesystem::exists(net_->workdir / "connected"));
  client->Close();
}

// Both ends are our own Session here, the host in the outer namespace and the client in the inner
// one. They gather, hand each other their signals in memory, connect at the same time and then
// pass datagrams back and forth.
TEST_F(NatTopology, OurHostSideAndOurClientMeetAcrossTheNat) {
  startBothStunServers(*net_->inner);
  // One challenge's two halves: made apart, they could straddle a second and differ in
  // their expiry, which Connect rightly refuses.
  const auto now = halcyra::unixNow();
  const std::string session(32, 'a');
  auto hostGathered = inside(*net_->outer, [&] {
    return Session::Gather(common::Context::background().withTimeout(10s), signalSkeleton("host", session, now),
                           net_->settings);
  });
  auto clientGathered = inside(*net_->inner, [&] {
    return Session::Gather(common::Context::background().withTimeout(10s),
                           signalSkeleton("client", session, now), net_->settings);
  });
  auto hostResult = hostGathered.get();
  auto clientResult = clientGathered.get();
  ASSERT_TRUE(hostResult) << hostResult.error();
  ASSERT_TRUE(clientResult) << clientResult.error();
  auto host = hostResult.value();
  auto client = clientResult.value();

  // Each Connect blocks until its own side is through and needs the other side to take part, so
  // the host's runs on a second thread while the client's runs here.
  auto hostConnecting = std::async(std::launch::async, [&] {
    return host->Connect(common::Context::background().withTimeout(20s), client->signal());
  });
  auto clientConnection = client->Connect(common::Context::background().withTimeout(20s), host->signal());
  auto hostConnection = hostConnecting.get();
  ASSERT_TRUE(clientConnection) << clientConnection.error();
  ASSERT_TRUE(hostConnection) << hostConnection.error();
  EXPECT_TRUE(client->Path());
  EXPECT_TRUE(host->Path());
  // The host sees the client only through the NAT.
  EXPECT_EQ(hostConnection.value()->path()->remote.address.addressText(), "11.0.0.1");

  std::array<std::uint8_t, 2053> buffer{};
  for (int i = 0; i < 3; ++i) {
    // The round number makes each payload different, so a datagram left over from an earlier round
    // would fail the host's comparison. On the way back only the arrival is checked.
    const Bytes up{'Z', 'Q', 'W', 1, static_cast<std::uint8_t>(i)};
    ASSERT_TRUE(clientConnection.value()->write(up));
    auto size = hostConnection.value()->read(buffer);
    ASSERT_TRUE(size);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(size.value())), up);
    ASSERT_TRUE(hostConnection.value()->write(up));
    size = clientConnection.value()->read(buffer);
    ASSERT_TRUE(size);
  }
  EXPECT_FALSE(host->mappingChanged());
  client->Close();
  host->Close();
}

TEST_F(NatTopology, HostBehindTheNatNoticesThatItsMappingChanged) {
  startBothStunServers(*net_->inner);
  // Short enough for several refreshes within the test, yet longer than the one-second flow
  // timeout set below. At a second or less, each refresh could keep the old flow alive, and the
  // new rule would never apply to it.
  net_->settings.mappingRefreshInterval = 2000ms;
  // Idle flows through the NAT are forgotten after a second, so a changed rule shows
  // in the next refresh.
  net_->nat->mustRun({"sysctl", "-q", "-w", "net.netfilter.nf_conntrack_udp_timeout=1"});
  // Flows with traffic both ways can fall under this second limit, and a STUN query with its
  // answer is such traffic, so both limits are lowered.
  net_->nat->mustRun({"sysctl", "-q", "-w", "net.netfilter.nf_conntrack_udp_timeout_stream=1"});

  auto gathered = inside(*net_->inner, [&] {
    return Session::Gather(common::Context::background().withTimeout(10s), signalSkeleton("host"), net_->settings);
  }).get();
  ASSERT_TRUE(gathered) << gathered.error();
  auto host = gathered.value();
  ASSERT_EQ(host->signal().candidates.size(), 1u);

  // A client that never answers: the host waits as the controlled side.
  Signal client = host->signal();
  client.side = "client";
  // ICE asks for at least 4 characters of user name and 22 of password; these have 4 and 26.
  client.username = "abcd";
  client.password = "abcdefghijklmnopqrstuvwxyz";
  client.candidates = {"1 1 udp 2130706431 11.0.0.77 5000 typ host"};
  auto connecting = std::async(std::launch::async, [&] {
    return host->Connect(common::Context::background().withTimeout(40s), client);
  });

  // Two checks against the unchanged rule show that the refresh itself works, so a change reported
  // later comes from the new rule.
  ASSERT_TRUE(engine::testing::eventually([&] { return host->checks() >= 2; })) << "the refresh did not confirm the mapping";
  EXPECT_FALSE(host->mappingChanged());

  net_->nat->mustRun({"ip", "addr", "add", "11.0.0.9/24", "dev", net_->natOuter});
  net_->nat->mustRun({"nft", "flush", "chain", "ip", "icenat", "post"});
  net_->nat->mustRun({"nft", "add", "rule", "ip", "icenat", "post", "oifname", net_->natOuter, "snat", "to", "11.0.0.9"});

  // Fifteen seconds leave room for several two-second refreshes and stay well under the 40 seconds
  // given to Connect, so a result that is ready by now is not its timeout.
  ASSERT_EQ(connecting.wait_for(15s), std::future_status::ready) << "the changed mapping went unnoticed";
  const auto result = connecting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), common::errors::directPublicMappingChanged);
  EXPECT_TRUE(host->mappingChanged());
  host->Close();
}

// Gathering must fail on both sides when STUN shows nothing but a private address. The cause is
// the same, but each side reports it with its own error: the client lacks a public candidate, the
// host lacks usable STUN servers.
TEST_F(NatTopology, OnlyPrivateStunAnswersLeaveNoCandidate) {
  // A STUN server on the private side sees the client's own address.
  startStun(*net_->nat, "10.77.0.1", 3478, *net_->inner);
  IceSettings privateOnly = net_->settings;
  // The one server is named twice to fill both places of the list.
  privateOnly.stunServers = {"10.77.0.1:3478", "10.77.0.1:3478"};
  auto client = inside(*net_->inner, [&] {
    return Session::Gather(common::Context::background().withTimeout(10s), signalSkeleton("client"),
                           privateOnly);
  }).get();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), common::errors::noPublicIPv4CandidateUdpOrStunUnavailable);
  auto host = inside(*net_->inner, [&] {
    return Session::Gather(common::Context::background().withTimeout(10s), signalSkeleton("host"),
                           privateOnly);
  }).get();
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), common::errors::directStunServersUnavailable);
}

}  // namespace
}  // namespace engine::traversal
