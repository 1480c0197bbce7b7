/*
 * Pins the exact JSON texts that cross the C interface. Whole strings are compared, so a renamed
 * key, a changed order or an added space fails a test. The cases cover base64 bodies, each failure
 * word, key order and states that cannot be encoded.
 */
#include "host/cmd/halcyra-tunnel-engine/EngineDocuments.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(EngineDocuments, RequestRepliesCarryTheStatusAndTheBodyInBase64) {
  EXPECT_EQ(requestReplyText({404, halcyra::toBytes("{\"error\":\"missing\"}")}),
            R"({"status":404,"body":"eyJlcnJvciI6Im1pc3NpbmcifQ=="})");
  // An empty body is written as an empty string and the key is kept.
  EXPECT_EQ(requestReplyText({200, {}}), R"({"status":200,"body":""})");
  // Standard base64: "+" and "/" pass unescaped.
  EXPECT_EQ(requestReplyText({201, {0xfb, 0xff}}), R"({"status":201,"body":"+/8="})");
}

TEST(EngineDocuments, FailureRepliesAreFixedTexts) {
  EXPECT_EQ(failureReplyText(BootstrapFailure::invalidRequest), R"({"status":0,"error":"invalid_request"})");
  EXPECT_EQ(failureReplyText(BootstrapFailure::setupStopped), R"({"status":0,"error":"setup_stopped"})");
  EXPECT_EQ(failureReplyText(BootstrapFailure::setupRequestFailed), R"({"status":0,"error":"setup_request_failed"})");
  EXPECT_EQ(failureReplyText(BootstrapFailure::invalidResponse), R"({"status":0,"error":"invalid_response"})");
}

TEST(EngineDocuments, StatisticsWrittenFromAMapHaveTheirKeysInByteOrder) {
  // The three inputs are the handshake, TLS and the state; the routes key appears without being
  // given.
  EXPECT_EQ(bootstrapStatisticsText({true, false, "https-relay-ready"}),
            R"({"OSRoutesChanged":false,"handshakeVerified":true,"tlsVerified":false,)"
            R"("transportState":"https-relay-ready"})");
  EXPECT_EQ(tunnelStatisticsText({1700000000, 150, 10, "udp"}),
            R"({"lastHandshake":1700000000,"receivedBytes":150,"sentBytes":10,"transportState":"udp"})");
}

TEST(EngineDocuments, ATransportStateThatIsNotUtf8CannotBeWritten) {
  // The byte ff occurs nowhere in UTF-8, and c3 below opens a two-byte sequence that is cut short.
  EXPECT_FALSE(bootstrapStatisticsText({false, false, "\xff"}));
  EXPECT_FALSE(tunnelStatisticsText({0, 0, 0, "\xc3"}));
}

TEST(EngineDocuments, TheStoppedAndUnavailableStatisticsKeepTheirOwnOrder) {
  EXPECT_EQ(stoppedStatisticsText(), R"({"transportState":"stopped","OSRoutesChanged":false})");
  EXPECT_EQ(unavailableStatisticsText(), R"({"transportState":"unavailable"})");
}

}  // namespace
}  // namespace engine
