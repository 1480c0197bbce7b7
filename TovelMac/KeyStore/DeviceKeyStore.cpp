/*
 * Keeps X25519 private keys in a secret store, one per device, and uses them to give public
 * identities, enrollment proofs and sealed start keys. Without a persistent reference, items are
 * found by service name and device ID and can be created, deleted and exported. With one, the
 * store only reads the item it refers to, and those three operations are refused. Both ways go
 * through privateKey, on which identity, proof and sealStartKey build.
 */
#include "TovelMac/KeyStore/DeviceKeyStore.h"

#include <utility>

#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelMac/KeyStore/KeychainFailure.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/SecureRandom.h"
#include "common/UnixTime.h"
#include "common/X25519.h"

namespace tovel {

using namespace keychainStatus;

namespace {

// Goes into the key derivation in proof(), so a change here changes the proofs.
constexpr std::string_view proofKeyInfo = "proof-key";

PublicKey publicKeyOf(halcyra::ByteSpan privateKey) {
  const auto raw = halcyra::x25519::publicKey(privateKey);
  if (!raw) throw TovelError(TovelError::keyUnavailable);
  return PublicKey(halcyra::base64Encode(*raw));
}

}  // namespace

std::string DeviceKeyStore::serviceName(const std::optional<halcyra::Uuid>& check,
                                        const std::optional<halcyra::Uuid>& siteID) {
  // With both IDs the name ends in ".device-key.v1.shop.<lower-case ID>.check.<UPPER-CASE ID>".
  // Stored keys are looked up by this text, so a change of order or letter case would leave
  // existing ones unfound.
  std::string name = std::string(applicationIdentifierPrefix) + ".device-key.v1";
  if (siteID) name += ".shop." + siteID->lowerText();
  if (check) name += ".check." + check->upperText();
  return name;
}

DeviceKeyStore::DeviceKeyStore(Services services, const std::optional<halcyra::Uuid>& check,
                               const std::optional<halcyra::Uuid>& siteID, std::optional<halcyra::Bytes> persistentReference)
    : services_(std::move(services)),
      service_(serviceName(check, siteID)),
      siteID_(siteID),
      persistentReference_(std::move(persistentReference)) {
  // Only the clock has a default; a missing seal function is reported when sealStartKey needs it.
  if (!services_.now) services_.now = halcyra::unixNow;
}

SecretItemKey DeviceKeyStore::itemKey(const halcyra::Uuid& deviceID) const { return {service_, deviceID.upperText()}; }

std::optional<halcyra::SecretBytes> DeviceKeyStore::privateKey(const halcyra::Uuid& deviceID) const {
  if (persistentReference_) return keyByReference(deviceID);
  halcyra::SecretBytes value;
  const auto status = services_.secrets->copyValue(itemKey(deviceID), value);
  // Nothing is returned only when the item does not exist, which is what lets identity() create
  // one.
  if (status == itemNotFound) return std::nullopt;
  if (status != success) throw KeychainFailure(status);
  // A stored value of the wrong length throws instead of counting as missing, so identity() does
  // not try to create a key in its place.
  if (value.size() != 32) throw TovelError(TovelError::keyUnavailable);
  return value;
}

std::optional<halcyra::SecretBytes> DeviceKeyStore::keyByReference(const halcyra::Uuid& deviceID) const {
  const auto& reference = *persistentReference_;
  // The bounds are checked before the store is asked.
  if (reference.empty() || reference.size() > maximumReferenceSize) throw TovelError(TovelError::keyUnavailable);
  SecretRecord item;
  // By reference a missing item is a failure like any other: the provider was told it exists.
  const auto status = services_.secrets->copyByPersistentReference(reference, item);
  if (status != success) throw KeychainFailure(status);
  // A reference can lead to any item, so the result must carry the expected names. The service
  // name includes shop and check, so a key of another shop is refused here as well.
  if (item.service != service_ || item.account != deviceID.upperText() || item.value.size() != 32) {
    throw TovelError(TovelError::wrongDevice);
  }
  return std::move(item.value);
}

DeviceIdentity DeviceKeyStore::identity(const halcyra::Uuid& deviceID, bool create) const {
  // A store opened by reference has nowhere to create a key, so the request fails before anything
  // is read.
  if (persistentReference_ && create) throw TovelError(TovelError::keyUnavailable);
  auto key = privateKey(deviceID);
  if (!key) {
    if (!create) throw TovelError(TovelError::keyUnavailable);
    halcyra::SecretBytes generated(32);
    halcyra::fillSecureRandom(generated.mutableBytes());
    const auto status = services_.secrets->add(itemKey(deviceID), label, generated.bytes());
    // A duplicate means another writer stored its key first; the reload takes that one.
    if (status != success && status != duplicateItem) throw KeychainFailure(status);
    // The key is read back even after a successful add, so the identity comes from what the store
    // holds and not from the generated bytes.
    key = privateKey(deviceID);
    if (!key) throw TovelError(TovelError::keyUnavailable);
  }
  return DeviceIdentity{deviceID, publicKeyOf(key->bytes())};
}

void DeviceKeyStore::deleteKey(const halcyra::Uuid& deviceID) const {
  if (persistentReference_) throw TovelError(TovelError::keyUnavailable);
  const auto status = services_.secrets->remove(itemKey(deviceID));
  // Deleting a key that does not exist counts as done, so the call can be repeated.
  if (status != success && status != itemNotFound) throw KeychainFailure(status);
}

halcyra::Bytes DeviceKeyStore::exportPersistentReference(const halcyra::Uuid& deviceID) const {
  if (persistentReference_) throw TovelError(TovelError::keyUnavailable);
  halcyra::Bytes reference;
  const auto status = services_.secrets->copyPersistentReference(itemKey(deviceID), reference);
  // The same size limit as in keyByReference, so an exported reference passes the check there. Any
  // failure of the store is reported as an unavailable key, without its status.
  if (status != success || reference.empty() || reference.size() > maximumReferenceSize) {
    throw TovelError(TovelError::keyUnavailable);
  }
  return reference;
}

std::array<std::uint8_t, 32> DeviceKeyStore::proof(const halcyra::Uuid& deviceID, const PublicKey& hostPublicKey,
                                                   const EnrollmentChallenge& challenge, std::int64_t now) const {
  // The proof is bound to a shop, so a store made without one cannot give it.
  if (!siteID_) throw TovelError(TovelError::wrongShop);
  const auto device = identity(deviceID, false);
  // The challenge is checked against the shop, device, public key and time before any secret is
  // computed from the host's key.
  challenge.verify(*siteID_, deviceID, device.publicKey, now);

  // identity() gives only the public half, so the private key is read again; it may have been
  // deleted in between.
  const auto key = privateKey(deviceID);
  if (!key) throw TovelError(TovelError::keyUnavailable);
  const auto shared = halcyra::x25519::sharedSecret(key->bytes(), hostPublicKey.rawBytes());
  // A low-order host key gives no secret to prove with.
  if (!shared) throw TovelError(TovelError::invalidKey);
  // The shared secret is not used as the MAC key itself: a 32-byte key is derived from it, and
  // that key authenticates the challenge's message.
  const auto proofKey = halcyra::hkdfSha256(shared->bytes(), halcyra::asBytes(EnrollmentChallenge::proofPurpose),
                                            halcyra::asBytes(proofKeyInfo), 32);
  return halcyra::hmacSha256(proofKey.bytes(), challenge.proofMessage());
}

halcyra::Bytes DeviceKeyStore::sealStartKey(const TunnelProfile& profile, halcyra::ByteSpan offer) const {
  const auto& site = profile.site();
  // A store without a shop is refused just like one for a different shop.
  if (!siteID_ || *siteID_ != site.trust.siteID) throw TovelError(TovelError::wrongShop);
  // The profile is checked against the store's clock before the private key is read.
  profile.validate(services_.now());
  auto key = privateKey(site.deviceID);
  if (!key) throw TovelError(TovelError::keyUnavailable);
  if (!services_.seal) throw TovelError(TovelError::keyUnavailable);
  return services_.seal(key->bytes(), profile, offer);
}

}  // namespace tovel
