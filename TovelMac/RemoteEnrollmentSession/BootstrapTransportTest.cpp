/*
 * Checks the bootstrap transport against a fake engine that records starts, requests and stops and
 * gives back scripted texts. The fixture builds an invitation and two device identities over an
 * in-memory key store; a test opens a transport from them, drives its coroutines to completion on
 * a private main context and then reads what the fake recorded. The handle 7 in the expectations
 * is the one the fake's start hands out. After each test the fixture checks that no text of the
 * engine was left unreleased, on failing paths too.
 */
#include "TovelMac/RemoteEnrollmentSession/BootstrapTransport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/testing/FakeBootstrapEngine.h"
#include "common/Base64.h"

namespace tovel {
namespace {

using testsupport::FakeBootstrapEngine;
using testsupport::TestRemoteInvitation;
using Text = FakeBootstrapEngine::Text;

// The engine's reply to a request, as its C function writes it.
std::string replyText(int status, std::string_view body) {
  return R"({"status":)" + std::to_string(status) + R"(,"body":")" + halcyra::base64Encode(halcyra::asBytes(body)) +
         R"("})";
}

// Bytes whose base64 text is `groups` times "YWFh" and then a group holding `slashes`
// slashes, which the writer escapes: every configuration size can be reached.
halcyra::Bytes payloadForEncodedGrowth(std::size_t groups, int slashes) {
  halcyra::Bytes bytes;
  for (std::size_t i = 0; i < groups; ++i) bytes.insert(bytes.end(), {'a', 'a', 'a'});
  // In base64 six one-bits in a row make a slash, so the tails encode to "YWFh", "/AAA", "//AA"
  // and "///A". Each slash gains a backslash in the configuration, so this last group takes 4 to 7
  // bytes there. `slashes` must be 0 to 3.
  static const std::uint8_t tails[4][3] = {{'a', 'a', 'a'}, {0xfc, 0, 0}, {0xff, 0xf0, 0}, {0xff, 0xff, 0xc0}};
  bytes.insert(bytes.end(), tails[slashes], tails[slashes] + 3);
  return bytes;
}

class BootstrapTransportTest : public ::testing::Test {
 protected:
  // The members have already used the key store to make the identities; the count taken here keeps
  // any such reads out of keyStoreAsked().
  void SetUp() override { askedBefore = secrets->calls(MemorySecretStore::Operation::copyValue); }
  void TearDown() override { EXPECT_EQ(fake.outstandingTexts(), 0) << "texts of the engine left unreleased"; }

  std::unique_ptr<BootstrapTransport> open() {
    return std::make_unique<BootstrapTransport>(verified, admission, setup, employee, keys, fake.engine());
  }
  std::size_t keyStoreAsked() const { return secrets->calls(MemorySecretStore::Operation::copyValue) - askedBefore; }

  // Blocks the test's thread until the task ends. An error thrown in the coroutine comes out here,
  // which lets EXPECT_TOVEL_ERROR wrap the call.
  template <typename T>
  T run(co::Task<T> task) {
    return co::runToCompletion(main.get(), std::move(task));
  }

  co::PrivateMainContext main;
  FakeBootstrapEngine fake;
  // Members are initialised in the order declared, and later ones read earlier ones: verified and
  // admission need the invitation, keys needs secrets, and both identities need keys. Moving one
  // above what it reads would use an object not yet constructed.
  const TestRemoteInvitation invitation;
  const VerifiedRemoteInvitation verified = invitation.verified();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  DeviceKeyStore keys{DeviceKeyStore::Services{secrets, {}, {}}, std::nullopt, invitation.shop().siteID};
  const DeviceIdentity setup = keys.identity(invitation.setupDevice.id, true);
  const DeviceIdentity employee = keys.identity(invitation.pairing.deviceID, true);
  const SignedDocument admission = invitation.sign(invitation.admission(invitation.claim()));
  std::size_t askedBefore = 0;
};

// --- starting ---

TEST_F(BootstrapTransportTest, StartsTheEngineWithTheEightKeysAndTheSetupDevicesKey) {
  const auto transport = open();
  const auto starts = fake.starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto configuration = nlohmann::json::parse(starts[0].configuration);
  std::set<std::string> keysSeen;
  for (const auto& [key, value] : configuration.items()) keysSeen.insert(key);
  // Comparing the whole set catches a ninth key as well as a missing one; the value checks below
  // would pass over an extra key.
  EXPECT_EQ(keysSeen, (std::set<std::string>{"root", "setup", "admission", "siteID", "invitationID", "setupDeviceID",
                                             "deviceID", "publicKey"}));
  EXPECT_EQ(configuration["root"], verified.trust.signingKey.base64());
  EXPECT_EQ(configuration["setup"], verified.setup.document.toJson());
  EXPECT_EQ(configuration["admission"], admission.toJson());
  EXPECT_EQ(configuration["siteID"], verified.trust.siteID.lowerText());
  EXPECT_EQ(configuration["invitationID"], verified.metadata.invitationID.lowerText());
  EXPECT_EQ(configuration["setupDeviceID"], setup.deviceID.lowerText());
  EXPECT_EQ(configuration["deviceID"], employee.deviceID.lowerText());
  EXPECT_EQ(configuration["publicKey"], employee.publicKey.base64());

  EXPECT_EQ(starts[0].keyLength, 32);
  const auto setupKey = keys.privateKey(setup.deviceID);
  ASSERT_TRUE(setupKey);
  EXPECT_EQ(starts[0].key, halcyra::Bytes(setupKey->bytes().begin(), setupKey->bytes().end()));
}

TEST_F(BootstrapTransportTest, AConfigurationOverTheLimitFailsBeforeTheKeyStoreIsAsked) {
  // Grow the admission's payload until the configuration has exactly the size wanted.
  const auto sized = [&](std::size_t size) {
    SignedDocument grown = admission;
    grown.payload.clear();
    const std::size_t base = BootstrapTransport::configurationText(verified, grown, setup, employee).size();
    const std::size_t extra = size - base;  // 4 bytes a group, and one byte a slash
    // The tail group takes at least 4 bytes, and its slashes make up the remainder that whole
    // groups cannot. For an extra of 1002, slashes = 998 % 4 = 2 and groups = (1002 - 4 - 2) / 4 =
    // 249, and 249 * 4 + 4 + 2 = 1002. An extra below 4 would wrap, as the sizes are unsigned.
    const int slashes = static_cast<int>((extra - 4) % 4);
    grown.payload = payloadForEncodedGrowth((extra - 4 - static_cast<std::size_t>(slashes)) / 4, slashes);
    // Guards the arithmetic: if the writer's escaping changed, the limit would otherwise be probed
    // at the wrong size unnoticed.
    EXPECT_EQ(BootstrapTransport::configurationText(verified, grown, setup, employee).size(), size);
    return grown;
  };

  const SignedDocument largest = sized(BootstrapTransport::maximumConfigurationSize);
  EXPECT_NO_THROW(BootstrapTransport(verified, largest, setup, employee, keys, fake.engine()));
  EXPECT_EQ(fake.starts().size(), 1u);

  const SignedDocument tooLarge = sized(BootstrapTransport::maximumConfigurationSize + 1);
  // Counted after the successful start, which needed the setup key itself, so only the refused
  // construction can change the number.
  const std::size_t asked = keyStoreAsked();
  EXPECT_TOVEL_ERROR(BootstrapTransport(verified, tooLarge, setup, employee, keys, fake.engine()),
                     TovelError::invalidConfiguration);
  EXPECT_EQ(keyStoreAsked(), asked);
  EXPECT_EQ(fake.starts().size(), 1u);
}

TEST_F(BootstrapTransportTest, AMissingSetupKeyIsKeyUnavailableAndStartsNothing) {
  // The identity in `setup` was made earlier and outlives the deletion, so the transport has a
  // device ID but finds no private key for it.
  keys.deleteKey(setup.deviceID);
  EXPECT_TOVEL_ERROR(open(), TovelError::keyUnavailable);
  EXPECT_TRUE(fake.starts().empty());
}

TEST_F(BootstrapTransportTest, AnEngineThatDoesNotStartIsStaleAndNeverStopped) {
  // Zero is refused like the negative results. The constructor throws each time, and an object
  // whose constructor throws never has its destructor run, so no stop with a refused handle can
  // follow.
  for (const std::int32_t refused : {-1, -2, 0}) {
    SCOPED_TRACE(refused);
    fake.setStartResult(refused);
    EXPECT_TOVEL_ERROR(open(), TovelError::staleObservation);
  }
  EXPECT_EQ(fake.starts().size(), 3u);
  EXPECT_TRUE(fake.stops().empty());
}

// --- requests ---

struct ReplyCase {
  const char* name;
  Text reply;
  // The outcome: a status and body, or the error.
  std::optional<BootstrapTransport::Response> response;
  std::optional<TovelErrorCode> error;
  // Exactly one outcome is set per case: `response`, `error`, or this flag for a DecodingError,
  // which the test catches as a type of its own.
  bool decodingError = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplyCase; a failure then shows the case's name instead of the object's bytes.
void PrintTo(const ReplyCase& testCase, std::ostream* out) { *out << testCase.name; }

// JSON allows trailing spaces, so the size grows while the decoded reply stays the same. The text
// itself has 28 bytes, so 65536 takes 65508 spaces; a size under 28 would wrap the subtraction.
std::string paddedReply(std::size_t size) {
  const std::string text = replyText(200, "{}");
  return text + std::string(size - text.size(), ' ');
}

class ReplyTest : public BootstrapTransportTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, IsJudgedAndReleased) {
  const auto transport = open();
  fake.onRequest([&](const FakeBootstrapEngine::Request&) { return GetParam().reply; });
  try {
    const auto response = run(transport->request("/api/onboarding/health"));
    ASSERT_TRUE(GetParam().response) << "succeeded with status " << response.status;
    EXPECT_EQ(response.status, GetParam().response->status);
    EXPECT_EQ(response.body, GetParam().response->body);
  } catch (const TovelError& error) {
    ASSERT_TRUE(GetParam().error) << "failed with " << error;
    EXPECT_EQ(error.errorCase(), *GetParam().error);
  } catch (const DecodingError&) {
    EXPECT_TRUE(GetParam().decodingError) << "failed to decode";
  }
  EXPECT_EQ(fake.requests().size(), 1u);
  // A failed request leaves the session open.
  EXPECT_TRUE(fake.stops().empty());
}

// A 404 comes back as a response. An error word, even beside status 200 and a body, a missing
// body, a negative status or no text at all is staleObservation. Text that is not JSON, a status
// of the wrong type or a body that is not base64 is a decoding error. The oversized reply is valid
// JSON, so its error can come only from the size check.
INSTANTIATE_TEST_SUITE_P(
    BootstrapTransport, ReplyTest,
    ::testing::Values(
        ReplyCase{"Ok", replyText(200, R"({"version":1})"),
                  BootstrapTransport::Response{200, halcyra::toBytes(R"({"version":1})")}, std::nullopt},
        ReplyCase{"NotFoundWithAnEmptyBody", std::string(R"({"status":404,"body":""})"),
                  BootstrapTransport::Response{404, {}}, std::nullopt},
        ReplyCase{"UnknownKeysIgnored", std::string(R"({"status":201,"body":"","extra":[1]})"),
                  BootstrapTransport::Response{201, {}}, std::nullopt},
        ReplyCase{"ExactlyTheLimit", paddedReply(BootstrapTransport::maximumReplySize),
                  BootstrapTransport::Response{200, halcyra::toBytes("{}")}, std::nullopt},
        ReplyCase{"OneByteOverTheLimit", paddedReply(BootstrapTransport::maximumReplySize + 1), std::nullopt,
                  TovelErrorCode::invalidConfiguration},
        ReplyCase{"EngineFailure", std::string(R"({"status":0,"error":"setup_request_failed"})"), std::nullopt,
                  TovelErrorCode::staleObservation},
        ReplyCase{"ErrorWordBesideABody", std::string(R"({"status":200,"body":"","error":"invalid_response"})"),
                  std::nullopt, TovelErrorCode::staleObservation},
        ReplyCase{"NoBody", std::string(R"({"status":200})"), std::nullopt, TovelErrorCode::staleObservation},
        ReplyCase{"NegativeStatus", std::string(R"({"status":-1,"body":""})"), std::nullopt,
                  TovelErrorCode::staleObservation},
        ReplyCase{"NoReplyText", std::nullopt, std::nullopt, TovelErrorCode::staleObservation},
        ReplyCase{"NotJson", std::string("status 200"), std::nullopt, std::nullopt, true},
        ReplyCase{"StatusAsText", std::string(R"({"status":"200","body":""})"), std::nullopt, std::nullopt, true},
        ReplyCase{"BodyNotBase64", std::string(R"({"status":200,"body":"%%"})"), std::nullopt, std::nullopt, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(BootstrapTransportTest, ARequestRunsOnAWorkerWithThePathAndBodyAsGiven) {
  const auto transport = open();
  const halcyra::Bytes largest(BootstrapTransport::maximumBodySize, 'b');
  run(transport->request("/api/onboarding/status", largest));
  run(transport->request("/api/onboarding/health"));
  run(transport->request("/api/onboarding/health", halcyra::Bytes()));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].handle, 7);
  EXPECT_EQ(requests[0].path, "/api/onboarding/status");
  EXPECT_EQ(requests[0].body, largest);
  // A body left out and an empty one reach the engine alike, as a null pointer.
  for (const auto& bodiless : {requests[1], requests[2]}) {
    EXPECT_EQ(bodiless.path, "/api/onboarding/health");
    EXPECT_TRUE(bodiless.bodyPointerNull);
  }
  // The engine call blocks, so it must not run on the thread that drives the main context, which
  // here is the test's own.
  for (const auto& request : requests) EXPECT_NE(request.thread, std::this_thread::get_id());
}

TEST_F(BootstrapTransportTest, ABodyOverTheLimitIsRefusedWithoutCallingTheEngine) {
  const auto transport = open();
  EXPECT_TOVEL_ERROR(run(transport->request("/api/onboarding/create",
                                            halcyra::Bytes(BootstrapTransport::maximumBodySize + 1, 'b'))),
                     TovelError::invalidTransition);
  EXPECT_TRUE(fake.requests().empty());
}

// --- stopping ---

TEST_F(BootstrapTransportTest, StoppingTwiceStopsTheEngineOnceAndEndsRequestsAndStatistics) {
  auto transport = open();
  run(transport->stop());
  run(transport->stop());
  EXPECT_EQ(fake.stops(), std::vector<std::int32_t>{7});

  EXPECT_TOVEL_ERROR(run(transport->request("/api/onboarding/health")), TovelError::invalidTransition);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(transport->stats(), nlohmann::json({{"transportState", "stopped"}, {"OSRoutesChanged", false}}));
  EXPECT_EQ(fake.statsCalls(), 0);

  // The first stop gave up the handle, so the destructor finds nothing to close and the list still
  // holds a single 7.
  transport.reset();
  EXPECT_EQ(fake.stops(), std::vector<std::int32_t>{7});
}

TEST_F(BootstrapTransportTest, ATransportThatGoesStopsItsOpenSession) {
  open().reset();
  EXPECT_EQ(fake.stops(), std::vector<std::int32_t>{7});
}

// --- statistics ---

TEST_F(BootstrapTransportTest, StatisticsKeepOnlyTheFourPublicKeys) {
  const auto transport = open();
  fake.onStats([]() -> Text {
    return std::string(R"({"OSRoutesChanged":false,"handshakeVerified":true,"tlsVerified":true,)"
                       R"("transportState":"https-relay-ready","peer":"10.0.0.1","bytes":12})");
  });
  EXPECT_EQ(transport->stats(), nlohmann::json({{"OSRoutesChanged", false},
                                                {"handshakeVerified", true},
                                                {"tlsVerified", true},
                                                {"transportState", "https-relay-ready"}}));
}

TEST_F(BootstrapTransportTest, StatisticsThatCannotBeReadAreStoppedOrUnavailable) {
  const auto transport = open();
  const nlohmann::json stopped{{"transportState", "stopped"}, {"OSRoutesChanged", false}};
  const nlohmann::json unavailable{{"transportState", "unavailable"}};
  const std::string small = R"({"transportState":"udp"})";
  // No text reads as stopped although the session is open, while text that is too long or not a
  // JSON object reads as unavailable. Keys absent from the engine's object are left out, not given
  // defaults, so an empty object stays empty. `small` has 24 bytes, so 4072 spaces bring it to the
  // 4096 limit; with one more it would still parse, and is refused for its size alone.
  const struct {
    const char* name;
    Text text;
    nlohmann::json expected;
  } cases[] = {
      {"no text", std::nullopt, stopped},
      {"exactly the limit", small + std::string(BootstrapTransport::maximumStatisticsSize - small.size(), ' '),
       nlohmann::json{{"transportState", "udp"}}},
      {"one byte over the limit", small + std::string(BootstrapTransport::maximumStatisticsSize + 1 - small.size(), ' '),
       unavailable},
      {"an array", std::string("[1,2]"), unavailable},
      {"not JSON", std::string("transportState=udp"), unavailable},
      {"an empty object", std::string("{}"), nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.onStats([&]() { return c.text; });
    EXPECT_EQ(transport->stats(), c.expected);
    EXPECT_EQ(fake.outstandingTexts(), 0);
  }
}

}  // namespace
}  // namespace tovel
