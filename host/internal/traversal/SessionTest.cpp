/*
 * Exercises the session layer over real loopback sockets: the path check on hand-written
 * candidates, a full connection between two sessions in one process, refused signals, timeouts and
 * the errors of gathering. Tests that need a working session build it through gatherOnLoopback,
 * which calls gather directly with the public-only rule off. Tests of the public-only errors go
 * through Gather, where that rule is fixed. The time limits are upper bounds, chosen well above
 * the context timeouts.
 */
#include "host/internal/traversal/Session.h"

#include <gtest/gtest.h>

#include <future>

#include "host/internal/traversal/testing/SignalSkeleton.h"

namespace engine::traversal {
namespace {

using namespace std::chrono_literals;
using halcyra::Bytes;

IceSettings loopbackSettings() {
  IceSettings settings;
  settings.hostAddresses = std::vector<std::array<std::uint8_t, 4>>{{127, 0, 0, 1}};
  return settings;
}

// Loopback is never public, so these sessions run with the public-only rule off.
std::shared_ptr<Session> gatherOnLoopback(const std::string& side, const std::string& sessionID = std::string(32, 'a')) {
  const auto settings = loopbackSettings();
  auto session = Session::gather(common::Context::background(), false, settings.agent,
                                 signalSkeleton(side, sessionID), {}, nullptr, settings);
  // On failure the error word is printed and null is returned, so callers must assert on the
  // pointer before using it.
  EXPECT_TRUE(session) << (session ? "" : session.error().word());
  return session ? session.value() : nullptr;
}

TEST(SessionPath, RefusesWhatThePathCheckForbids) {
  // Dereferences both parses unchecked, so the texts must be well formed; TCP, relayed and IPv6
  // forms still parse and are left for checkPath to refuse.
  const auto pathOf = [](const char* local, const char* remote) {
    return std::optional<SelectedPath>(SelectedPath{*Candidate::parse(local), *Candidate::parse(remote)});
  };
  const char* host = "1 1 udp 2130706431 10.0.0.2 40000 typ host";
  const char* publicRemote = "2 1 udp 1862270975 11.0.0.3 50000 typ prflx";
  // The private local end passes although publicOnly is true, since that rule looks at the remote
  // end only.
  EXPECT_TRUE(checkPath(pathOf(host, publicRemote), true));
  EXPECT_EQ(checkPath(std::nullopt, true).error(), common::errors::directPathNotSelected);
  // The remote address is public here, so the refusal can only come from its relay type; the next
  // case puts the relay on the local end.
  EXPECT_EQ(checkPath(pathOf(host, "2 1 udp 1 11.0.0.3 50000 typ relay raddr 1.1.1.1 rport 1"), true).error(),
            common::errors::relayOrNonIPv4PathRefused);
  EXPECT_EQ(checkPath(pathOf("1 1 udp 1 10.0.0.2 40000 typ relay", publicRemote), true).error(),
            common::errors::relayOrNonIPv4PathRefused);
  EXPECT_EQ(checkPath(pathOf(host, "2 1 tcp 1 11.0.0.3 50000 typ host"), true).error(),
            common::errors::relayOrNonIPv4PathRefused);
  EXPECT_EQ(checkPath(pathOf(host, "2 1 udp 1 2001:db8::1 50000 typ host"), true).error(),
            common::errors::relayOrNonIPv4PathRefused);
  EXPECT_EQ(checkPath(pathOf(host, "2 1 udp 1 192.168.1.3 50000 typ prflx"), true).error(),
            common::errors::nonPublicRemotePathRefused);
  // The same pair as just above, accepted once the public-only rule is off.
  EXPECT_TRUE(checkPath(pathOf(host, "2 1 udp 1 192.168.1.3 50000 typ prflx"), false));
}

TEST(Session, TwoSidesOnLoopbackConnectAndCarryDatagrams) {
  auto client = gatherOnLoopback("client");
  auto host = gatherOnLoopback("host");
  ASSERT_TRUE(client && host);
  // One host address and no STUN server leave exactly one candidate.
  EXPECT_EQ(client->signal().candidates.size(), 1u);
  EXPECT_TRUE(client->signal().validate(client->signal().created + 10, false));

  // Connect blocks until its checks finish, and each side needs the other to answer, so the host
  // runs on a second thread while the client connects on this one.
  auto hostSide = std::async(std::launch::async, [&] {
    return host->Connect(common::Context::background().withTimeout(10s), client->signal());
  });
  auto clientConnection = client->Connect(common::Context::background().withTimeout(10s), host->signal());
  auto hostConnection = hostSide.get();
  ASSERT_TRUE(clientConnection) << clientConnection.error().word();
  ASSERT_TRUE(hostConnection) << hostConnection.error().word();
  EXPECT_TRUE(client->Path());
  EXPECT_TRUE(host->Path());

  const Bytes frame{'Z', 'Q', 'W', 1, 4, 0, 0, 0};
  ASSERT_TRUE(clientConnection.value()->write(frame));
  std::array<std::uint8_t, 2053> buffer{};
  auto size = hostConnection.value()->read(buffer);
  ASSERT_TRUE(size);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(size.value())), frame);
  // Larger than a usual Ethernet packet, but one byte below the read buffer, so a datagram of this
  // size must arrive whole.
  const Bytes large(2052, 0x5A);
  ASSERT_TRUE(hostConnection.value()->write(large));
  size = clientConnection.value()->read(buffer);
  ASSERT_TRUE(size);
  EXPECT_EQ(size.value(), large.size());

  // Closing ends a blocked read at once, and later writes fail.
  auto blocked = std::async(std::launch::async, [&] { return hostConnection.value()->read(buffer); });
  // Gives the reader time to block first, so that the close has a waiting read to end.
  std::this_thread::sleep_for(50ms);
  hostConnection.value()->close();
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  // The reader gets the same error as a write made after the close.
  EXPECT_EQ(blocked.get().error(), connectionClosed);
  EXPECT_EQ(hostConnection.value()->write(frame).error(), connectionClosed);
  client->Close();
  host->Close();
}

// Each case changes one aspect of a valid host signal, and all of them must give the same error,
// so the caller does not learn which rule failed.
TEST(Session, RefusesAnOtherSignalThatDoesNotMatch) {
  struct Case {
    const char* name;
    std::function<void(Signal&)> change;
  };
  // The first five fail the comparison with the client's own signal. The last moves both times
  // back 200 s, which keeps the lifetime but leaves the signal expired, so validate refuses it.
  const std::vector<Case> cases = {
      {"same side", [](Signal& s) { s.side = "client"; }},
      {"other session", [](Signal& s) { s.sessionID = std::string(32, 'c'); }},
      {"other site hash", [](Signal& s) { s.siteHash = std::string(64, 'c'); }},
      {"other peer address", [](Signal& s) { s.peerAddress = "10.44.0.3"; }},
      {"other expiry", [](Signal& s) { s.expires -= 1; }},
      {"expired", [](Signal& s) { s.created -= 200, s.expires -= 200; }},
  };
  auto host = gatherOnLoopback("host");
  ASSERT_TRUE(host);
  for (const auto& c : cases) {
    // A new client is needed for each case because a session accepts only one Connect call, even a
    // refused one. The host never connects and can be shared.
    auto client = gatherOnLoopback("client");
    ASSERT_TRUE(client);
    Signal other = host->signal();
    c.change(other);
    auto connection = client->Connect(common::Context::background().withTimeout(2s), other);
    ASSERT_FALSE(connection) << c.name;
    EXPECT_EQ(connection.error(), common::errors::invalidOrExpiredConnectionCode) << c.name;
  }
}

TEST(Session, ChecksWithoutAnswerEndWithPathNotEstablished) {
  auto client = gatherOnLoopback("client");
  auto host = gatherOnLoopback("host");
  ASSERT_TRUE(client && host);
  host->Close();  // nobody answers any more
  const auto started = std::chrono::steady_clock::now();
  // The host's signal is still valid after its close, so the client gets past validation and fails
  // only when the 500 ms run out. It has no mapping watch, hence the general path error.
  auto connection = client->Connect(common::Context::background().withTimeout(500ms), host->signal());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), common::errors::directIPv4PathNotEstablished);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Session, GatheringEndsWithTheContext) {
  auto settings = loopbackSettings();
  const auto started = std::chrono::steady_clock::now();
  // A STUN server that never answers keeps gathering busy for four seconds.
  auto session = Session::gather(common::Context::background().withTimeout(200ms), false, settings.agent,
                                 signalSkeleton("client"), {{{127, 0, 0, 1}, 9}}, nullptr, settings);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), common::errors::directCandidateGatherTimeout);
  // The bound lies between the 200 ms of the context and the four seconds of the query, so passing
  // shows that the context ended the gathering.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Session, OnlyPrivateCandidatesGiveTheNoPublicCandidateError) {
  auto settings = loopbackSettings();
  // Without servers there are no reflexive candidates, and the loopback host candidate is dropped
  // by the public-only filter, so no text remains for the signal.
  settings.stunServers.clear();
  auto session = Session::Gather(common::Context::background().withTimeout(5s), signalSkeleton("client"),
                                 settings);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), common::errors::noPublicIPv4CandidateUdpOrStunUnavailable);
}

TEST(Session, HostSideNeedsAPublicStunServer) {
  auto settings = loopbackSettings();
  // Two servers have addresses that are not public and the third text gives no address, so the
  // server list ends up empty and the call fails before a socket is opened.
  settings.stunServers = {"127.0.0.1:3478", "10.0.0.1:3478", "not a server"};
  auto session = Session::Gather(common::Context::background().withTimeout(5s), signalSkeleton("host"),
                                 settings);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), common::errors::directStunServersUnavailable);
}

TEST(IceSettings, DefaultServersNeverLeaveThisMachine) {
  const auto settings = IceSettings::defaults();
  ASSERT_EQ(settings.stunServers.size(), 2u);
  for (const auto& server : settings.stunServers) {
    // Tests every resolved address, not just the first; a server that resolves to nothing passes
    // too.
    for (const auto& address : resolveIPv4(server)) EXPECT_EQ(address.address[0], 127) << server;
  }
}

}  // namespace
}  // namespace engine::traversal
