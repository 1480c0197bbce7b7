/*
 * Reads, writes and checks the whole pairing state. Loading takes two steps: fromJson() only
 * brings the file into shape, and validate() must follow before the ledger is relied on.
 * validate() looks first at sizes, then at each registration and the pairing of the same shop,
 * then at each paired site against its own signed documents. Stored fields are compared with what
 * the opened documents say, so a field edited on disk no longer matches.
 */
#include "TovelCore/Pairing/PairingLedger.h"

#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Documents/PairingInvitation.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

using json = nlohmann::json;
using halcyra::Uuid;

namespace {

// The platform coder writes a map whose keys are not strings as one array that
// alternates key and value.
template <typename Record>
json encodeMap(const std::map<Uuid, Record>& map) {
  // std::map iterates in key order, so equal maps give equal arrays.
  json out = json::array();
  for (const auto& [key, record] : map) {
    out.push_back(key.upperText());
    out.push_back(record.toJson());
  }
  return out;
}

template <typename Record>
std::map<Uuid, Record> decodeMap(const json& array) {
  // The loop below reads array[i + 1] without a further check; an even size is what keeps that
  // index in range. With four elements, i takes 0 and 2 and the last read is at 3.
  if (array.size() % 2 != 0) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "expected an even number of keys and values");
  }
  std::map<Uuid, Record> out;
  for (std::size_t i = 0; i < array.size(); i += 2) {
    const Uuid key = decodeUuid(array[i]);
    // As the platform reader does, a repeated key keeps its last value.
    out.insert_or_assign(key, Record::fromJson(array[i + 1]));
  }
  return out;
}

}  // namespace

json PairingLedger::toJson() const {
  json invitations = json::array();
  for (const Uuid& id : consumedInvitations) invitations.push_back(id.upperText());
  // nlohmann::json turns a list of pairs that each start with a string into an object, not an
  // array.
  return json{
      {"version", currentVersion},
      {"consumedInvitations", std::move(invitations)},
      {"sites", encodeMap(sites)},
      {"registrations", encodeMap(registrations)},
  };
}

PairingLedger PairingLedger::fromJson(const json& value) {
  const JsonObjectReader reader(value);
  const std::int64_t fileVersion = reader.requiredInt64("version");
  // Checked before the other keys, so a file of another version is reported as such and not as
  // malformed.
  if (fileVersion != 1 && fileVersion != 2) throw TovelError(TovelError::unsupportedVersion);

  // The version member keeps its default of 2 whatever the file said, so an old file is written in
  // the new form at the next save.
  PairingLedger ledger;
  for (const json& id : reader.requiredArray("consumedInvitations")) ledger.consumedInvitations.insert(decodeUuid(id));
  ledger.sites = decodeMap<PairedSite>(reader.requiredArray("sites"));
  // Version 1 had no registrations; a stray key there is not read at all.
  if (fileVersion == 2) ledger.registrations = decodeMap<ShopRegistration>(reader.requiredArray("registrations"));
  return ledger;
}

// Broken rules between records end in corruptStorage, but an error thrown by a nested validate()
// or by opening a document passes through unchanged.
void PairingLedger::validate() const {
  // A ledger that breaks a rule was written wrong or changed on disk.
  const auto requireSound = [](bool rule) { require(rule, TovelError::corruptStorage); };
  if (version != currentVersion) throw TovelError(TovelError::unsupportedVersion);

  // A shop that is both registered and paired counts once: 60 registered and 60 paired shops with
  // 30 in common make 90, within the limit of 100.
  std::set<Uuid> shops;
  for (const auto& entry : sites) shops.insert(entry.first);
  for (const auto& entry : registrations) shops.insert(entry.first);
  requireSound(shops.size() <= maximumShops);
  requireSound(consumedInvitations.size() <= maximumConsumedInvitations);

  std::unordered_set<std::string> registeredKeys;
  std::set<Uuid> registeredDevices;
  for (const auto& [key, registration] : registrations) {
    registration.validate();
    requireSound(key == registration.trust.siteID);
    // insert() reports false in second when the value is already present, which here means that
    // two registrations share a device key; the next line does the same for device identifiers.
    requireSound(registeredKeys.insert(registration.devicePublicKey.base64()).second);
    requireSound(registeredDevices.insert(registration.deviceID).second);
    // A registration's device key may appear in the pairing of its own shop but in no other
    // pairing.
    for (const auto& [siteKey, site] : sites) {
      requireSound(siteKey == key || site.devicePublicKey != registration.devicePublicKey);
    }

    const auto paired = sites.find(key);
    // Registration comes before pairing, so a registered shop without a site is a normal state.
    if (paired == sites.end()) continue;
    const PairedSite& site = paired->second;
    requireSound(site.trust == registration.trust);
    requireSound(site.deviceID == registration.deviceID);
    requireSound(site.devicePublicKey == registration.devicePublicKey);
    // An absent version is not equal to 2, so a version 1 pairing cannot belong to a registered
    // shop.
    requireSound(site.protocolVersion == 2);
    // The pairing must lead to the same host, origin and destination that the signed setup names.
    if (registration.bootstrap) {
      const ShopBootstrap setup = registration.bootstrap->openBootstrap(registration.trust);
      requireSound(site.configuration.hostPublicKey == setup.hostPublicKey);
      requireSound(site.configuration.httpsOrigin == setup.httpsOrigin);
      requireSound(site.configuration.destination == setup.destination);
    }
  }

  for (const auto& [key, site] : sites) {
    requireSound(key == site.trust.siteID && key == site.configuration.siteID);
    requireSound(consumedInvitations.contains(site.invitationID));
    requireSound(site.decisionRevision >= 0);
    // Compares two truth values: pending and revision 0 must go together. Approved at revision 0
    // fails, and so does pending at revision 3.
    requireSound((site.authorization == DeviceAuthorization::pendingApproval) == (site.decisionRevision == 0));
    requireSound(site.configuration.hostPublicKey != site.devicePublicKey);
    site.configuration.validate();

    const std::int64_t v = site.signingVersion();
    requireSound(v == 1 || v == 2);
    // Version 2 ties a pairing to a member; version 1 may lack one.
    requireSound(v == 1 || site.memberID.has_value());

    // Opened with the version the site claims, then compared field by field, so the stored copies
    // cannot drift from the signed invitation.
    const auto invitation = site.invitation.open<PairingInvitation>("invitation", v, site.trust);
    requireSound(invitation.version == v);
    requireSound(invitation.memberID == site.memberID);
    requireSound(invitation.configuration == site.configuration);
    requireSound(invitation.invitationID == site.invitationID);
    requireSound(invitation.deviceID == site.deviceID);
    requireSound(invitation.devicePublicKey == site.devicePublicKey);

    // With no decision, nothing signed supports any state but pending, and the rule above then
    // holds the revision at 0.
    if (!site.decision) {
      requireSound(site.authorization == DeviceAuthorization::pendingApproval);
      continue;
    }
    const auto decision = site.decision->open<DeviceDecision>("decision", v, site.trust);
    requireSound(decision.version == v);
    requireSound(decision.memberID == site.memberID);
    requireSound(decision.siteID == key);
    requireSound(decision.invitationID == site.invitationID);
    requireSound(decision.deviceID == site.deviceID);
    requireSound(decision.devicePublicKey == site.devicePublicKey);
    // Revision and authorization have to come from the stored decision itself, so neither can be
    // raised by editing the file.
    requireSound(decision.revision == site.decisionRevision);
    requireSound(decision.authorization == site.authorization);
  }
}

std::ostream& operator<<(std::ostream& out, const PairingLedger&) { return out << "PairingLedger(<redacted>)"; }

}  // namespace tovel
