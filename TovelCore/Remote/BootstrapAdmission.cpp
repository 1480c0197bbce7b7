/*
 * Converts a bootstrap admission to and from a JSON object with fourteen keys, and gives it a
 * fixed text for streams. Writing and reading use the same key names, so an admission that is
 * written can be read back field by field. Reading goes through one JsonObjectReader, which takes
 * each key as a required value of its type. No rule on the values is applied here: a version of 2
 * is read just like the current 3.
 */
#include "TovelCore/Remote/BootstrapAdmission.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

// Ids are written in upper case, unlike those of RemoteAccountRequest, which are lower case.
nlohmann::json BootstrapAdmission::toJson() const {
  return {{"version", version},
          {"purpose", purpose},
          {"siteID", siteID.upperText()},
          {"invitationID", invitationID.upperText()},
          {"setupDeviceID", setupDeviceID.upperText()},
          {"setupPublicKey", setupPublicKey.toJson()},
          {"deviceID", deviceID.upperText()},
          {"publicKey", publicKey.toJson()},
          {"hostPublicKey", hostPublicKey.toJson()},
          {"destination", destination},
          {"clientAddress", clientAddress},
          {"httpsOrigin", httpsOrigin},
          {"issuedAt", issuedAt},
          {"expiresAt", expiresAt}};
}

// Each value goes into a local first; the texts and keys are not const so that they can be moved
// into the result.
BootstrapAdmission BootstrapAdmission::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  auto purpose = reader.requiredString("purpose");
  const auto siteID = reader.requiredUuid("siteID");
  const auto invitationID = reader.requiredUuid("invitationID");
  const auto setupDeviceID = reader.requiredUuid("setupDeviceID");
  auto setupPublicKey = reader.requiredKey("setupPublicKey");
  const auto deviceID = reader.requiredUuid("deviceID");
  auto publicKey = reader.requiredKey("publicKey");
  auto hostPublicKey = reader.requiredKey("hostPublicKey");
  auto destination = reader.requiredString("destination");
  auto clientAddress = reader.requiredString("clientAddress");
  auto httpsOrigin = reader.requiredString("httpsOrigin");
  const auto issuedAt = reader.requiredInt64("issuedAt");
  const auto expiresAt = reader.requiredInt64("expiresAt");
  // Filled by position, so the order must follow the member declarations. Swapping destination,
  // clientAddress and httpsOrigin, or two of the ids, would still compile and put values in the
  // wrong fields.
  return BootstrapAdmission{version,
                            std::move(purpose),
                            siteID,
                            invitationID,
                            setupDeviceID,
                            std::move(setupPublicKey),
                            deviceID,
                            std::move(publicKey),
                            std::move(hostPublicKey),
                            std::move(destination),
                            std::move(clientAddress),
                            std::move(httpsOrigin),
                            issuedAt,
                            expiresAt};
}

// Leaves the parameter unnamed and unread, so no field can reach a log through a stream.
std::ostream& operator<<(std::ostream& out, const BootstrapAdmission&) { return out << "BootstrapAdmission(<redacted>)"; }

}  // namespace tovel
