#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Documents/EnrollmentChallenge.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// The replies of the shop's onboarding interface, read as the platform decoder reads
// records: keys equal to the field names, undeclared keys ignored, UUIDs in either
// case. A reply that does not fit is a DecodingError.

struct OnboardingHealth {
  std::int64_t version = 0;
  std::string service;
  halcyra::Uuid siteID;

  static OnboardingHealth fromJson(const nlohmann::json& value);
};

// This computer's device as the shop reports it.
struct OnboardingDevice {
  halcyra::Uuid id;
  halcyra::Uuid memberID;
  SignedDocument invitation;
  std::optional<SignedDocument> decision;

  static OnboardingDevice fromJson(const nlohmann::json& value);
};

// The status and create reply: "account-setup", "revoked" or another word.
struct OnboardingAccountStatus {
  std::string phase;
  std::optional<OnboardingDevice> device;

  static OnboardingAccountStatus fromJson(const nlohmann::json& value);
};

struct OnboardingAccountChallenge {
  halcyra::Uuid challengeID;
  EnrollmentChallenge challenge;
  bool accountExists = false;
  std::string email;
  // Decoded, not used.
  std::string name;

  static OnboardingAccountChallenge fromJson(const nlohmann::json& value);
};

// The text a refusal carries: its "error" text, or the fixed sentence when the body is
// not such an object or has none, cleaned to at most 300 characters.
std::string onboardingRefusalText(halcyra::ByteSpan body);

}  // namespace tovel
