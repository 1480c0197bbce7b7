#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TovelCore/Documents/EnrollmentChallenge.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/KeyStore/DeviceIdentity.h"
#include "TovelMac/KeyStore/KeyLoan.h"
#include "TovelMac/KeyStore/SecretStore.h"
#include "TovelMac/KeyStore/StartKeySeal.h"
#include "common/Bytes.h"
#include "common/SecretBytes.h"
#include "common/Uuid.h"

namespace tovel {

// The only code that touches a shop's device keys: 32-byte X25519 private keys, one
// secret-store item each (service = this store's service, account = the device
// identifier in upper case), read out only for the length of one operation.
//
// Every operation is synchronous and blocks on the secret store (each of its calls
// bounded); on the main loop run it as detached work. Throws TovelError cases,
// KeychainFailure for a status the operation does not accept, or what the key
// hand-over's seal throws.
class DeviceKeyStore final {
 public:
  static constexpr std::string_view label = "Halcyra Tovel device key";
  static constexpr std::size_t maximumReferenceSize = 4096;

  struct Services {
    std::shared_ptr<SecretStore> secrets;
    // The key hand-over's seal; until it is set, sealing fails with keyUnavailable.
    StartKeySeal seal;
    // Wall-clock Unix seconds; the system clock when unset.
    std::function<std::int64_t()> now;
  };

  // "<prefix>.device-key.v1", then ".shop.<site id, lower case>", then
  // ".check.<check id, upper case>", each part only when its identifier is given.
  static std::string serviceName(const std::optional<halcyra::Uuid>& check, const std::optional<halcyra::Uuid>& siteID);

  // A store opened by persistent reference reads its one key through the reference
  // and may not create, delete or export.
  DeviceKeyStore(Services services, const std::optional<halcyra::Uuid>& check, const std::optional<halcyra::Uuid>& siteID,
                 std::optional<halcyra::Bytes> persistentReference = std::nullopt);

  const std::string& service() const { return service_; }
  const std::optional<halcyra::Uuid>& siteID() const { return siteID_; }
  const std::optional<halcyra::Bytes>& persistentReference() const { return persistentReference_; }

  // Loads the key, or creates it when create is true and there is none. A key that
  // another writer stored first wins: the stored key is returned, never the new one.
  DeviceIdentity identity(const halcyra::Uuid& deviceID, bool create) const;

  // The raw key, none when no item exists (by service and account); by reference,
  // the item must be this store's and this device's.
  std::optional<halcyra::SecretBytes> privateKey(const halcyra::Uuid& deviceID) const;

  // Lends the 32 key bytes to the body and wipes them whether it returns or throws.
  template <typename Body>
  decltype(auto) withPrivateKey(const halcyra::Uuid& deviceID, Body&& body) const {
    auto key = privateKey(deviceID);
    if (!key || key->size() != 32) throw TovelError(TovelErrorCode::keyUnavailable);
    return lendKey(*key, std::forward<Body>(body));
  }

  // Removes the key; a missing key is no error.
  void deleteKey(const halcyra::Uuid& deviceID) const;

  // The reference (1 to 4096 bytes) with which the tunnel provider opens this key.
  halcyra::Bytes exportPersistentReference(const halcyra::Uuid& deviceID) const;

  // The enrollment proof: HMAC-SHA256 over the challenge's proof message, keyed by
  // HKDF-SHA256 (salt: the proof purpose, info: "proof-key") of X25519 between the
  // device key and the shop's host key. In order: a store bound to a shop (wrongShop),
  // the device's key (keyUnavailable), the challenge (its own errors).
  std::array<std::uint8_t, 32> proof(const halcyra::Uuid& deviceID, const PublicKey& hostPublicKey,
                                     const EnrollmentChallenge& challenge, std::int64_t now) const;

  // The sealed start key for the tunnel provider: the store must be the profile's
  // shop's (wrongShop, before the store is asked), the profile valid now.
  halcyra::Bytes sealStartKey(const TunnelProfile& profile, halcyra::ByteSpan offer) const;

 private:
  SecretItemKey itemKey(const halcyra::Uuid& deviceID) const;
  std::optional<halcyra::SecretBytes> keyByReference(const halcyra::Uuid& deviceID) const;

  Services services_;
  std::string service_;
  std::optional<halcyra::Uuid> siteID_;
  std::optional<halcyra::Bytes> persistentReference_;
};

}  // namespace tovel
