#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "common/Bytes.h"

namespace tovel {

// The purpose words a shop signs under; a signature made for one never opens as another.
struct SignedPurpose {
  static constexpr std::string_view shopSetup = "shop-setup";
  static constexpr std::string_view invitation = "invitation";
  static constexpr std::string_view decision = "decision";
  static constexpr std::string_view remoteInvitation = "remote-invitation";
  static constexpr std::string_view remoteEnrollmentOffer = "remote-enrollment-offer";
  static constexpr std::string_view remoteSetupAdmission = "remote-setup-admission";
};

// A JSON payload with the shop's Ed25519 signature over it. The payload bytes are
// kept exactly as received: the record is never re-serialised.
struct SignedDocument {
  static constexpr std::size_t maximumPayloadSize = 16384;
  static constexpr std::size_t signatureSize = 64;
  // The signing version used everywhere but in stored version-1 pairings.
  static constexpr std::int64_t currentVersion = 2;

  halcyra::Bytes payload;
  halcyra::Bytes signature;

  // "Halcyra Tovel/v" <version> "/" <purpose> NUL <payload>.
  static halcyra::Bytes signingInput(std::string_view purpose, halcyra::ByteSpan payload, std::int64_t version);

  // Checks the sizes, then the signature under the trust's key; invalidSignature on
  // any failure. Nothing of the payload is read before the signature holds.
  void verify(std::string_view purpose, std::int64_t version, const TrustedSite& trust) const;

  // verify(), then decodes the payload as Record (Record::fromJson). A verified
  // payload that does not decode is invalidConfiguration. The record's own rules are
  // the caller's to check.
  template <typename Record>
  Record open(std::string_view purpose, std::int64_t version, const TrustedSite& trust) const {
    verify(purpose, version, trust);
    try {
      return Record::fromJson(parseJson(payload));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // Spelled through the enumeration: g++ 12 crashes on the class's using-enum
      // names inside a template.
      throw TovelError(TovelErrorCode::invalidConfiguration);
    }
  }

  // The payload's own "version" (1 or 2), read without verifying anything.
  // invalidSignature for an oversized payload, unsupportedVersion otherwise.
  std::int64_t protocolVersion() const;

  // {"payload": base64, "signature": base64}; sizes are checked when opened, not here.
  nlohmann::json toJson() const;
  static SignedDocument fromJson(const nlohmann::json& value);

  friend bool operator==(const SignedDocument&, const SignedDocument&) = default;
};

inline constexpr std::string_view signedDocumentDescription = "SignedDocument(<redacted>)";

std::ostream& operator<<(std::ostream& out, const SignedDocument& document);

}  // namespace tovel
