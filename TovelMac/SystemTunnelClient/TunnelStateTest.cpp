/*
 * Checks how the client reads a provider's state reply, strictly for its own use and leniently for
 * public statistics, and how it reports errors. Each TunnelStateTest starts with a connected
 * client. A test then scripts the text of the next reply, often the good one with a single field
 * changed, and compares the outcome's name. The error report needs no tunnel and is tested on its
 * own.
 */
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelClientFixture.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedConnection;
using testsupport::ScriptedMessage;
using testsupport::ScriptedReply;
using testsupport::TaskRun;

class TunnelStateTest : public testsupport::TunnelClientFixture {
 protected:
  void SetUp() override {
    // Every test needs an active connected tunnel, because state() refuses to ask without one. The
    // assertion stops a test whose connect failed before it can use the connection pointer.
    const TaskRun result = run(client->connect(freshProfile(), progress));
    ASSERT_EQ(result.outcome(), "none");
    // The manager made last is the one this connect used.
    connection = &platform->managers().back()->scripted();
  }
  // The "state" reply the connected tunnel's provider gives for the client's profile.
  nlohmann::json goodState() const {
    auto state = stateReplyFor(*client->profile());
    // Identifiers are read in either letter case.
    state["siteID"] = client->profile()->site().trust.siteID.lowerText();
    // Sets a word from the known list, so that the good reply passes the statistics' filter as
    // well.
    state["transportState"] = "direct-path-ready";
    return state;
  }
  void replyToState(const std::string& text) {
    // The text is captured by value because the function is called later, when the parameter may
    // be gone. Commands other than "state" get no scripted reply from here.
    platform->replies = [text](const ScriptedMessage& message) -> std::optional<ScriptedReply> {
      if (message.command == "state") return ScriptedReply::text(text);
      return std::nullopt;
    };
  }
  std::string stateOutcome() {
    std::optional<NativeTunnelState> state;
    return run(client->state(), state).outcome();
  }
  // Calls publicTunnelStats() with the connection directly, so the client's own check of an active
  // tunnel plays no part.
  std::string statsOutcome(std::optional<nlohmann::json>& stats) {
    return run(client->publicTunnelStats(*connection), stats).outcome();
  }

  // Not owned: it points into a manager held by the platform, and is set once SetUp has connected.
  ScriptedConnection* connection = nullptr;
};

TEST_F(TunnelStateTest, TheStateOfTheStartedTunnelIsReturned) {
  replyToState(encodeJson(goodState()));
  std::optional<NativeTunnelState> state;
  ASSERT_EQ(run(client->state(), state).outcome(), "none");
  // The profile is the one from SetUp, and the three figures below are those that the fixture's
  // reply carries.
  EXPECT_EQ(state->attempt, client->profile()->attempt());
  EXPECT_EQ(state->handshake, 1700000000);
  EXPECT_EQ(state->receivedBytes, 10);
  EXPECT_EQ(state->sentBytes, 20);
}

TEST_F(TunnelStateTest, AStateOfAnotherTunnelIsFromTheWrongShop) {
  const auto otherSite = otherShop().pairing.approvedSite();
  // Each case changes one field of a good reply. Values that can be read but belong to another
  // tunnel end in wrongShop. Values that cannot be read as their type fail earlier, in decoding,
  // with DecodingError or invalidKey.
  const struct {
    const char* key;
    nlohmann::json value;
    const char* outcome;
  } cases[] = {
      {"version", 3, "wrongShop"},
      {"version", 1, "wrongShop"},
      {"siteID", otherSite.trust.siteID.upperText(), "wrongShop"},
      {"attempt", halcyra::Uuid::random().upperText(), "wrongShop"},
      {"deviceID", otherSite.deviceID.upperText(), "wrongShop"},
      {"memberID", halcyra::Uuid::random().upperText(), "wrongShop"},
      {"hostPublicKey", testsupport::numberedKey(9, 9).base64(), "wrongShop"},
      {"hostPublicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "invalidKey"},
      {"hostPublicKey", "short", "invalidKey"},
      {"sentBytes", nullptr, "DecodingError"},
      {"handshake", "1700000000", "DecodingError"},
      {"siteID", "not a uuid", "DecodingError"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no change carries over to the next.
    auto state = goodState();
    state[c.key] = c.value;
    replyToState(encodeJson(state));
    EXPECT_EQ(stateOutcome(), c.outcome) << c.key << " " << c.value;
  }
  auto missing = goodState();
  // A missing counter is treated like the null one in the table: the strict reading does not
  // replace it with zero.
  missing.erase("sentBytes");
  replyToState(encodeJson(missing));
  EXPECT_EQ(stateOutcome(), "DecodingError");
  // Text that is not JSON and JSON that is no object end alike here. The statistics tell them
  // apart, as the last cases of their table show.
  for (const char* text : {"", "[]", "not json"}) {
    replyToState(text);
    EXPECT_EQ(stateOutcome(), "DecodingError") << text;
  }
}

TEST_F(TunnelStateTest, NothingIsAskedWithoutAConnectedTunnelOfTheClient) {
  connection->setStatus(VpnStatus::connecting);
  // Counted after the connect, which may have sent messages of its own, so that the comparison
  // below covers the refused queries alone.
  const auto sent = connection->messages.size();
  EXPECT_EQ(stateOutcome(), "staleObservation");
  // Cleared before the status becomes connected, so that the kind of session is the only reason
  // left to refuse.
  connection->providerSession = false;
  connection->setStatus(VpnStatus::connected);
  EXPECT_EQ(stateOutcome(), "staleObservation");
  EXPECT_EQ(connection->messages.size(), sent);

  connection->providerSession = true;
  ASSERT_EQ(run(client->disconnect()).outcome(), "none");
  // The connection claims to be connected again, but after its disconnect the client has no active
  // tunnel, and that decides.
  connection->setStatus(VpnStatus::connected);
  EXPECT_EQ(stateOutcome(), "staleObservation");
}

TEST_F(TunnelStateTest, PublicStatisticsKeepOnlyTheCountersAndAKnownTransportWord) {
  const char* words[] = {"udp",
                         "establishing-local-path",
                         "local-udp-ready",
                         "local-udp-failed",
                         "establishing-direct-path",
                         "direct-path-ready",
                         "direct-path-failed",
                         "establishing-https-relay",
                         "https-relay-ready",
                         "https-relay-failed",
                         "stopped"};
  // Comparing the whole object also shows that the identifiers and the host key of the good reply
  // are not passed on.
  for (const char* word : words) {
    auto state = goodState();
    state["transportState"] = word;
    replyToState(encodeJson(state));
    std::optional<nlohmann::json> stats;
    ASSERT_EQ(statsOutcome(stats), "none");
    EXPECT_EQ(*stats, (nlohmann::json{{"handshake", 1700000000}, {"receivedBytes", 10}, {"sentBytes", 20},
                                      {"transportState", word}}));
  }
  // An unknown word, one in other letter case, an empty one and a number are dropped silently. The
  // query still succeeds.
  for (const nlohmann::json& word : {nlohmann::json("UDP"), nlohmann::json("relay"), nlohmann::json(""),
                                    nlohmann::json(3)}) {
    auto state = goodState();
    state["transportState"] = word;
    replyToState(encodeJson(state));
    std::optional<nlohmann::json> stats;
    ASSERT_EQ(statsOutcome(stats), "none");
    EXPECT_FALSE(stats->contains("transportState")) << word;
  }
}

TEST_F(TunnelStateTest, PublicStatisticsDropWhatDoesNotReadAsACounter) {
  // The first replies show counters dropped one by one: negative, fractional, quoted, or one above
  // the signed 64-bit maximum. The maximum itself and zero are kept. In the others the version is
  // wrong or missing, or the JSON is no object, which gives staleObservation. Text that does not
  // parse gives DecodingError.
  const struct {
    const char* reply;
    const char* outcome;
    nlohmann::json stats;
  } cases[] = {
      {R"({"version":2,"handshake":-1,"receivedBytes":10,"transportState":"relay","siteID":"x","hostPublicKey":"k"})",
       "none", {{"receivedBytes", 10}}},
      {R"({"version":2})", "none", nlohmann::json::object()},
      {R"({"version":2,"handshake":1.5,"receivedBytes":"10","sentBytes":9223372036854775808})", "none",
       nlohmann::json::object()},
      {R"({"version":2,"sentBytes":9223372036854775807,"handshake":0})", "none",
       {{"sentBytes", 9223372036854775807}, {"handshake", 0}}},
      {R"({"version":"2","handshake":1})", "staleObservation", nullptr},
      {R"({"version":3,"handshake":1})", "staleObservation", nullptr},
      {R"({"version":2.0,"handshake":1})", "staleObservation", nullptr},
      {R"({"handshake":1})", "staleObservation", nullptr},
      {R"([{"version":2}])", "staleObservation", nullptr},
      {R"("text")", "staleObservation", nullptr},
      {R"({"version":2)", "DecodingError", nullptr},
      {"", "DecodingError", nullptr},
  };
  for (const auto& c : cases) {
    replyToState(c.reply);
    std::optional<nlohmann::json> stats;
    EXPECT_EQ(statsOutcome(stats), c.outcome) << c.reply;
    // A null marks the cases that fail and so have no statistics to compare.
    if (!c.stats.is_null()) {
      EXPECT_EQ(stats, c.stats) << c.reply;
    }
  }
}

TEST(TunnelErrorReport, ListsTheDomainTheCodeAndAtMostThreeUnderlyingErrors) {
  EXPECT_EQ(SystemTunnelClient::errorReport(TovelError(TovelError::cleanupRequired)),
            (nlohmann::json{{"domain", "TovelCore.TovelError"}, {"code", 22}}));
  // A domain the report does not know becomes "other", so its name does not leak into the report,
  // while the code stays.
  EXPECT_EQ(SystemTunnelClient::errorReport(PlatformError("com.example.secret", 7)),
            (nlohmann::json{{"domain", "other"}, {"code", 7}}));

  std::shared_ptr<const Error> chain;
  // Each round wraps the error made before it, so code 1 ends up outermost, followed by 2, 3, 4
  // and 5. Below the top error the report lists 1, 2 and 3 and leaves out 4 and 5.
  for (int code = 5; code >= 1; --code) chain = std::make_shared<PlatformError>("NSPOSIXErrorDomain", code, chain);
  const PlatformError top("NEVPNErrorDomain", 9, chain);
  EXPECT_EQ(SystemTunnelClient::errorReport(top),
            (nlohmann::json{{"domain", "NEVPNErrorDomain"},
                            {"code", 9},
                            {"underlyingErrors",
                             {{{"domain", "NSPOSIXErrorDomain"}, {"code", 1}},
                              {{"domain", "NSPOSIXErrorDomain"}, {"code", 2}},
                              {{"domain", "NSPOSIXErrorDomain"}, {"code", 3}}}}}));
}

}  // namespace
}  // namespace tovel
