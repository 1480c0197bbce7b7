#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "TovelMac/KeyStore/SecretStore.h"
#include "common/Bytes.h"
#include "common/SecretBytes.h"
#include "common/Uuid.h"

namespace tovel {

// The capability secrets of one shop's remote invitations: one secret-store item per
// invitation (service = "<prefix>.remote-capability.v1.<site id>", account = the
// invitation identifier, both lower case), 32 bytes each.
//
// Synchronous, like the device key store: on the main loop run the calls as detached
// work. Throws KeychainFailure or TovelError cases.
class RemoteCapabilityStore final {
 public:
  static constexpr std::string_view label = "Halcyra remote invitation";

  RemoteCapabilityStore(std::shared_ptr<SecretStore> secrets, const halcyra::Uuid& siteID);

  const std::string& service() const { return service_; }

  // A secret never saved is KeychainFailure(itemNotFound), not an absent value.
  halcyra::SecretBytes load(const halcyra::Uuid& invitationID) const;
  // Saving the stored secret again changes nothing; a different one is wrongDevice,
  // and the stored secret stays.
  void save(halcyra::ByteSpan secret, const halcyra::Uuid& invitationID) const;
  // A missing secret is no error.
  void delete_(const halcyra::Uuid& invitationID) const;

 private:
  SecretItemKey itemKey(const halcyra::Uuid& invitationID) const { return {service_, invitationID.lowerText()}; }

  std::shared_ptr<SecretStore> secrets_;
  std::string service_;
};

}  // namespace tovel
