/*
 * Runs the client's provider messages against scripted connections, checking outcome, reply and
 * time taken. A test scripts the provider through answer(), runs a client task to its end on the
 * fixture's time and reads the TaskRun. The first cases pin how reply, time-out, refusal and
 * cancellation decide a single message. The later ones pin the bytes sent and the longest reply
 * each reader takes, one case at the limit and one a byte past it. A handler given to answer()
 * stays until the next call replaces it.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelClientFixture.h"
#include "common/Base64.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using halcyra::Bytes;
using testsupport::ScriptedConnection;
using testsupport::ScriptedMessage;
using testsupport::ScriptedReply;
using testsupport::TaskRun;

// Text of exactly `size` bytes: the JSON object with a "pad" member filling it up.
std::string paddedTo(nlohmann::json object, std::size_t size) {
  // An empty pad goes in first, so that the member's own quotes, colon and comma are counted.
  // {"accepted":true} grows from 17 to 26 bytes that way, which leaves 4070 letters for a size of
  // 4096. The size must be at least the bare length, or the unsigned subtraction wraps around.
  object["pad"] = "";
  const std::size_t bare = encodeJson(object).size();
  object["pad"] = std::string(size - bare, 'p');
  return encodeJson(object);
}

class ProviderMessageTest : public testsupport::TunnelClientFixture {
 protected:
  ScriptedConnection& session() {
    // The profile is saved at the first call and reused after it, so messages from several runs
    // add up on one connection.
    if (!session_) session_ = &platform->addSavedProfile(device.profile(halcyra::Uuid::random()), "A").scripted();
    return *session_;
  }
  void answer(std::function<std::optional<ScriptedReply>(const ScriptedMessage&)> replies) {
    platform->replies = std::move(replies);
  }
  // A connected tunnel of the client's own, for the "state" readers.
  void connect() {
    // A failed ASSERT leaves this helper but not the test that called it.
    const TaskRun result = run(client->connect(freshProfile(), progress));
    ASSERT_EQ(result.outcome(), "none");
  }

 private:
  ScriptedConnection* session_ = nullptr;
};

// The time-out is 5 s throughout, and the first to resolve the slot wins: a reply at 2 s is
// returned at 2 s, one due at 6 s loses at 5 s. A reply without data and a refused send both
// resolve the slot with nothing, so they fail at 1 s and 0 s without sitting out the time-out. An
// empty reply still counts as an answer.
TEST_F(ProviderMessageTest, TheFirstOfReplyAndTimeOutDecides) {
  const struct {
    const char* name;
    ScriptedReply reply;
    const char* outcome;
    std::optional<std::string> bytes;
    co::Duration took;
  } cases[] = {
      {"reply in time", ScriptedReply::text("answer", 2s), "none", "answer", 2s},
      {"empty reply", ScriptedReply::text(""), "none", "", 0s},
      {"reply after the time-out", ScriptedReply::text("late", 6s), "staleObservation", std::nullopt, 5s},
      {"no reply at all", ScriptedReply::never(), "staleObservation", std::nullopt, 5s},
      {"reply without data", ScriptedReply::noData(1s), "staleObservation", std::nullopt, 1s},
      {"refused send", ScriptedReply::refused(), "staleObservation", std::nullopt, 0s},
  };
  for (const auto& c : cases) {
    answer([&c](const ScriptedMessage&) { return std::optional<ScriptedReply>(c.reply); });
    std::optional<Bytes> reply;
    const TaskRun result = run(client->providerMessage(session(), halcyra::toBytes("hello"), 5.0), reply);
    EXPECT_EQ(result.outcome(), c.outcome) << c.name;
    // Fatal, because the next line dereferences the time taken.
    ASSERT_TRUE(result.finished()) << c.name;
    EXPECT_EQ(*result.took, c.took) << c.name;
    if (c.bytes) {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(halcyra::toString(*reply), *c.bytes) << c.name;
    }
    // Whatever comes later finds the slot resolved.
    advance(10s);
  }
  // One message for each case: the refused send is recorded as well, and no case sends a second
  // time.
  EXPECT_EQ(session().messages.size(), 6u);
}

// The wait ends when the slot resolves, not when the task is cancelled: cancelled at 1 s, it still
// returns the answer due at 3 s.
TEST_F(ProviderMessageTest, CancellingTheWaitingTaskDoesNotShortenTheWait) {
  answer([](const ScriptedMessage&) { return std::optional<ScriptedReply>(ScriptedReply::text("answer", 3s)); });
  std::optional<Bytes> reply;
  // The client, connection and result come in as parameters, because a coroutine's frame keeps its
  // parameters but not the captures of the lambda that made it.
  auto body = [](SystemTunnelClient& tunnel, VpnConnection& connection, std::optional<Bytes>& out) -> co::Task<void> {
    out = co_await tunnel.providerMessage(connection, halcyra::toBytes("hello"), 5.0);
  };
  TaskRun result;
  co::TaskHandle handle = start(body(*client, session(), reply), result);
  advance(1s);
  handle.cancel();
  advance(10s, [&] { return result.finished(); });
  EXPECT_EQ(result.outcome(), "none");
  EXPECT_EQ(*result.took, 3s);
  EXPECT_EQ(reply, halcyra::toBytes("answer"));
}

// Connecting, reading the stats and disconnecting together bring out the five commands compared
// below.
TEST_F(ProviderMessageTest, TheBodiesAreWrittenByteForByte) {
  const auto profile = freshProfile();
  ASSERT_EQ(run(client->connect(profile, progress)).outcome(), "none");
  auto& connection = platform->managers().back()->scripted();
  std::optional<nlohmann::json> stats;
  ASSERT_EQ(run(client->publicTunnelStats(connection), stats).outcome(), "none");
  ASSERT_EQ(run(client->disconnect()).outcome(), "none");

  std::map<std::string, Bytes> bodies;
  // A command sent more than once keeps its last body; one never sent reads as empty bytes and
  // fails its comparison.
  for (const auto& message : connection.messages) bodies[message.command] = message.body;
  EXPECT_EQ(halcyra::toString(bodies["state"]), R"({"command":"state"})");
  EXPECT_EQ(bodies["state"].size(), 19u);
  EXPECT_EQ(halcyra::toString(bodies["diagnostics"]), R"({"command":"diagnostics"})");
  EXPECT_EQ(bodies["diagnostics"].size(), 25u);
  // Members are written in the sorted order of their keys, so "binding" comes before "command".
  EXPECT_EQ(halcyra::toString(bodies["key-challenge"]),
            R"({"binding":")" + profile.binding() + R"(","command":"key-challenge"})");
  // Compared as parsed JSON, so this check does not depend on the order of the members.
  EXPECT_EQ(parseJson(bodies["acknowledge-stop"]),
            (nlohmann::json{{"command", "acknowledge-stop"}, {"attempt", profile.attempt().upperText()}}));

  // The envelope travels as standard base64 of the canonical envelope.
  const auto envelopeMessage = parseJson(bodies["key-envelope"]);
  ASSERT_TRUE(envelopeMessage.is_object());
  EXPECT_EQ(envelopeMessage.size(), 2u);
  EXPECT_EQ(envelopeMessage["command"], "key-envelope");
  const auto envelope = halcyra::base64Decode(envelopeMessage["envelope"].get<std::string>());
  ASSERT_TRUE(envelope);
  // Decoding and encoding again must give the same bytes, which shows that what was sent was
  // already in canonical form.
  EXPECT_EQ(TunnelKeyHandoff::Envelope::decode(*envelope).canonicalEncoding(), *envelope);
}

// Both readers of "state" keep the same limit: 16384 bytes are read, 16385 end as
// staleObservation.
TEST_F(ProviderMessageTest, StateRepliesAreReadUpTo16384Bytes) {
  connect();
  auto& connection = platform->managers().back()->scripted();
  const nlohmann::json state = stateReplyFor(*connection.startedProfile());
  for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
    const std::string reply = paddedTo(state, size);
    ASSERT_EQ(reply.size(), size);
    answer([&reply](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command == "state") return ScriptedReply::text(reply);
      return std::nullopt;
    });
    std::optional<NativeTunnelState> read;
    std::optional<nlohmann::json> stats;
    const char* expected = size == 16384 ? "none" : "staleObservation";
    EXPECT_EQ(run(client->state(), read).outcome(), expected) << size;
    EXPECT_EQ(run(client->publicTunnelStats(connection), stats).outcome(), expected) << size;
    if (size == 16384) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->sentBytes, 20);
      EXPECT_EQ(stats, (nlohmann::json{{"handshake", 1700000000}, {"receivedBytes", 10}, {"sentBytes", 20}}));
    }
  }
}

TEST_F(ProviderMessageTest, AnAcknowledgementPast4096BytesIsAFailedMessage) {
  auto& connection = session();
  // The report names the attempt of the profile the connection started, or a random one when it
  // has started none.
  const auto attempt = connection.startedProfile() ? connection.startedProfile()->attempt() : halcyra::Uuid::random();
  const std::string report = encodeJson(
      {{"stage", "stopped"}, {"routesCleared", false}, {"engineStopped", true}, {"attempt", attempt.upperText()}});
  for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
    const std::string acknowledgement = paddedTo({{"accepted", true}}, size);
    answer([&](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command == "diagnostics") return ScriptedReply::text(report);
      if (message.command == "acknowledge-stop") return ScriptedReply::text(acknowledgement);
      return std::nullopt;
    });
    auto manager = std::shared_ptr<VpnManager>(platform->managers().front());
    // Both sizes carry "accepted": true, so the one extra byte alone turns the outcome into
    // staleObservation.
    EXPECT_EQ(run(client->settle(manager)).outcome(), size == 4096 ? "none" : "staleObservation") << size;
  }
}

TEST_F(ProviderMessageTest, ADiagnosticsReplyPast4096BytesIsNoReport) {
  const std::string stopped = R"({"stage":"stopped","routesCleared":true})";
  for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
    const std::string report = paddedTo(nlohmann::json::parse(stopped), size);
    answer([&](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command == "diagnostics") return ScriptedReply::text(report);
      return std::nullopt;
    });
    // Called for its effect: it saves the profile whose manager is fetched next.
    session();
    auto manager = std::shared_ptr<VpnManager>(platform->managers().front());
    const TaskRun result = run(client->settle(manager));
    // Without a report a tunnel of this lifecycle is waited for until the deadline.
    EXPECT_EQ(result.outcome(), size == 4096 ? "none" : "cleanupRequired") << size;
    // A report that is read settles at once; one byte more and the full 30 s pass before
    // cleanupRequired.
    EXPECT_EQ(*result.took, size == 4096 ? 0s : 30s) << size;
  }
}

}  // namespace
}  // namespace tovel
