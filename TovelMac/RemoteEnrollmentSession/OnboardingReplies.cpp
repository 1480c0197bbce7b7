/*
 * Decodes the shop's onboarding replies and extracts the sentence of a refusal. Decoding checks
 * shape only: whether a reply belongs to this shop, device and invitation is decided by the
 * callers in the onboarding steps. The account status nests a device, which in turn nests signed
 * documents, so a misfit at any depth fails the whole reply.
 */
#include "TovelMac/RemoteEnrollmentSession/OnboardingReplies.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TextRules.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentTexts.h"

namespace tovel {
namespace {

constexpr std::size_t refusalTextLimit = 300;

}  // namespace

OnboardingHealth OnboardingHealth::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  return OnboardingHealth{reader.requiredInt64("version"), reader.requiredString("service"),
                          reader.requiredUuid("siteID")};
}

OnboardingDevice OnboardingDevice::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  OnboardingDevice device{reader.requiredUuid("id"), reader.requiredUuid("memberID"),
                          SignedDocument::fromJson(reader.requiredObject("invitation")), std::nullopt};
  // The decision stays empty unless the reply has one; a decision that is present but malformed
  // still fails the device.
  if (const auto* decision = reader.optional("decision")) device.decision = SignedDocument::fromJson(*decision);
  return device;
}

OnboardingAccountStatus OnboardingAccountStatus::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  OnboardingAccountStatus status{reader.requiredString("phase"), std::nullopt};
  if (const auto* device = reader.optional("device")) status.device = OnboardingDevice::fromJson(*device);
  return status;
}

OnboardingAccountChallenge OnboardingAccountChallenge::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  return OnboardingAccountChallenge{reader.requiredUuid("challengeID"),
                                    EnrollmentChallenge::fromJson(reader.requiredObject("challenge")),
                                    reader.requiredBool("accountExists"), reader.requiredString("email"),
                                    reader.requiredString("name")};
}

// A malformed body never replaces the refusal with a parse error. {"error":"Expired"} gives
// "Expired", while [] or text that is not JSON gives the fixed sentence.
std::string onboardingRefusalText(halcyra::ByteSpan body) {
  std::string text(remote_enrollment_texts::refusedWithoutText);
  try {
    const auto json = parseJson(body);
    if (json.is_object()) {
      if (auto error = JsonObjectReader(json).optionalString("error")) text = std::move(*error);
    }
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so it has to be caught first or the handler below
    // would swallow it.
    throw;
  } catch (const std::exception&) {
    // Not a failure object: the fixed sentence stands.
  }
  // The shop's text and the fixed sentence both pass through the same cleaning.
  return cleanServerText(text, refusalTextLimit);
}

}  // namespace tovel
