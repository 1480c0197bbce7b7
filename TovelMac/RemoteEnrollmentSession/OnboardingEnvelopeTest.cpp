/*
 * Checks the onboarding body by parsing it back with an independent JSON library, and the computer
 * name by reading small environment-style texts. The envelope test builds a really signed request
 * from a test invitation, so the request part is compared as well as the payload. The last test
 * reads the running system and needs it to have a host name.
 */
#include "TovelMac/RemoteEnrollmentSession/OnboardingEnvelope.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/RemoteEnrollmentSession/ComputerName.h"
#include "common/Uuid.h"

namespace tovel {
namespace {

using testsupport::TestRemoteInvitation;

TEST(OnboardingEnvelopeTest, EveryPasswordReadsBackAsTypedBesideTheRequest) {
  const TestRemoteInvitation invitation;
  const std::vector<std::string> passwords{"plain", "quote\" back\\slash /slash", "tab\tnew\nline\r\x01\x1f",
                                           "caf\xc3\xa9 \xf0\x9f\x94\x91", std::string(1024, 'p')};
  for (const auto& password : passwords) {
    const std::vector<std::string> fields{halcyra::Uuid::random().lowerText(), password, "cHJvb2Y="};
    const auto request = RemoteAccountRequest::makeSigned(
        TestRemoteInvitation::capabilitySecret().bytes(), RemoteAccountPurpose::create, invitation.shop().siteID,
        invitation.invitationID, invitation.setupDevice.id, invitation.pairing.deviceID, fields, TestRemoteInvitation::now);
    const auto body = onboardingEnvelope(request, {"challengeID", "password", "proof"}, fields);
    const std::string text(reinterpret_cast<const char*>(body.data()), body.size());
    // ordered_json keeps the keys as written. Plain json sorts them, so "payload" would come first
    // and the order checks would prove nothing.
    const auto envelope = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(envelope.size(), 2u);
    EXPECT_EQ(envelope.begin().key(), "request");
    // Converted to plain json so that key order plays no part in this comparison.
    EXPECT_EQ(nlohmann::json(envelope["request"]), request.toJson());
    std::vector<std::string> keys;
    for (const auto& [key, value] : envelope["payload"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"challengeID", "password", "proof"}));
    EXPECT_EQ(envelope["payload"]["password"], password);
    // Compact, with "/" escaped as the record writer does.
    EXPECT_EQ(text.find(": "), std::string::npos);
    if (password.find('/') != std::string::npos) {
      EXPECT_NE(text.find(R"( \/slash)"), std::string::npos);
    }
  }
}

TEST(ComputerNameTest, ThePrettyNameIsReadWithItsQuotingUndone) {
  struct Case {
    const char* file;
    std::optional<std::string> value;
  };
  // Of two assignments the later one wins, and a longer key that merely contains the wanted one,
  // at its start or its end, is no match.
  const std::vector<Case> cases{
      {"PRETTY_HOSTNAME=Robin\n", "Robin"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME=\"Robin's Laptop\"\n", "Robin's Laptop"},
      {"PRETTY_HOSTNAME='Studio \"B\"'", "Studio \"B\""},
      {"PRETTY_HOSTNAME=\"A \\\"quoted\\\" \\\\ name\"", "A \"quoted\" \\ name"},
      {"  PRETTY_HOSTNAME=First\r\nPRETTY_HOSTNAME=Second", "Second"},
      {"PRETTY_HOSTNAMES=Other\nXPRETTY_HOSTNAME=Other", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(environmentFileValue(c.file, "PRETTY_HOSTNAME"), c.value) << c.file;
}

TEST(ComputerNameTest, WithoutAPrettyNameTheHostNameStands) {
  // The path names no file, so only the host name can supply the result.
  const auto name = computerName("/nonexistent/machine-info");
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace tovel
