/*
 * Saves, loads and deletes 32-byte secrets through a SecretStore, turning its failure statuses
 * into exceptions. save begins with load and adds only when that finds no item, so an existing
 * item is compared and not overwritten. The object itself holds just the shared store and a
 * service name that keeps the sites apart.
 */
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"

#include <utility>

#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/KeyStore/KeychainFailure.h"

namespace tovel {

using namespace keychainStatus;

RemoteCapabilityStore::RemoteCapabilityStore(std::shared_ptr<SecretStore> secrets, const halcyra::Uuid& siteID)
    : secrets_(std::move(secrets)),
      service_(std::string(applicationIdentifierPrefix) + ".remote-capability.v1." + siteID.lowerText()) {}

halcyra::SecretBytes RemoteCapabilityStore::load(const halcyra::Uuid& invitationID) const {
  halcyra::SecretBytes value;
  const auto status = secrets_->copyValue(itemKey(invitationID), value);
  if (status != success) throw KeychainFailure(status);
  // An item can reach the store by another way than save, so the length is checked on reading as
  // well.
  if (value.size() != 32) throw TovelError(TovelError::keyUnavailable);
  return value;
}

void RemoteCapabilityStore::save(halcyra::ByteSpan secret, const halcyra::Uuid& invitationID) const {
  if (secret.size() != 32) throw TovelError(TovelError::invalidKey);
  try {
    const auto stored = load(invitationID);
    // The handler below takes only KeychainFailure, so this error, and keyUnavailable from load
    // for a stored value of the wrong length, go straight to the caller and nothing is added.
    if (!halcyra::constantTimeEqual(stored.bytes(), secret)) throw TovelError(TovelError::wrongDevice);
    return;
  } catch (const KeychainFailure& failure) {
    if (failure.status() != itemNotFound) throw;
  }
  // Unlike a device key, a duplicate here is a failure: a racing save of another
  // secret must not pass for this one.
  const auto status = secrets_->add(itemKey(invitationID), label, secret);
  if (status != success) throw KeychainFailure(status);
}

void RemoteCapabilityStore::delete_(const halcyra::Uuid& invitationID) const {
  const auto status = secrets_->remove(itemKey(invitationID));
  if (status != success && status != itemNotFound) throw KeychainFailure(status);
}

}  // namespace tovel
