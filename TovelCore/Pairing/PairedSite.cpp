/*
 * Converts a PairedSite to and from JSON and keeps its contents out of streams. Each nested type
 * converts itself, while this code settles the key names, which fields may be absent and the order
 * in which faults are found. Whether the fields agree with the signed documents is not checked
 * here; PairingLedger::validate() does that.
 */
#include "TovelCore/Pairing/PairedSite.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

using json = nlohmann::json;

json PairedSite::toJson() const {
  json out = json::object();
  out["trust"] = trust.toJson();
  out["invitationID"] = invitationID.upperText();
  out["deviceID"] = deviceID.upperText();
  out["devicePublicKey"] = devicePublicKey.toJson();
  out["configuration"] = configuration.toJson();
  out["invitation"] = invitation.toJson();
  if (decision) out["decision"] = decision->toJson();
  // The qualification is needed: inside the class the member toJson() hides the free function of
  // that name.
  out["authorization"] = tovel::toJson(authorization);
  out["decisionRevision"] = decisionRevision;
  if (memberID) out["memberID"] = memberID->upperText();
  // Absent and 1 both sign as version 1 but compare as different, so an absent version is left out
  // instead of written as 1.
  if (protocolVersion) out["protocolVersion"] = *protocolVersion;
  return out;
}

PairedSite PairedSite::fromJson(const json& value) {
  const JsonObjectReader reader(value);
  // Designated initialisers run in declaration order, which is the field order the
  // platform reader stops at.
  return PairedSite{
      .trust = TrustedSite::fromJson(reader.requiredObject("trust")),
      .invitationID = reader.requiredUuid("invitationID"),
      .deviceID = reader.requiredUuid("deviceID"),
      .devicePublicKey = reader.requiredKey("devicePublicKey"),
      .configuration = SiteConfiguration::fromJson(reader.requiredObject("configuration")),
      .invitation = SignedDocument::fromJson(reader.requiredObject("invitation")),
      .decision = reader.optional("decision") ? std::optional(SignedDocument::fromJson(*reader.optional("decision")))
                                               : std::nullopt,
      .authorization = deviceAuthorizationFromJson(reader.required("authorization")),
      .decisionRevision = reader.requiredInt64("decisionRevision"),
      .memberID = reader.optionalUuid("memberID"),
      .protocolVersion = reader.optionalInt64("protocolVersion"),
  };
}

std::ostream& operator<<(std::ostream& out, const PairedSite&) { return out << "PairedSite(<redacted>)"; }

}  // namespace tovel
