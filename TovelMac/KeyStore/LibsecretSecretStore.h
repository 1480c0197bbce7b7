#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "TovelMac/KeyStore/SecretStore.h"

namespace tovel {

// The secret store over the user's Secret Service (libsecret): items of our own schema
// with the attributes "service" and "account", created in the default collection, the
// item's object path as the persistent reference.
//
// The Secret Service differs from the Keychain, and this class makes up for it:
// - It never unlocks and never answers a prompt; a locked item or collection is
//   interactionNotAllowed at once.
// - Creating an item where one matches would make a duplicate, so add searches and
//   creates under an exclusive lock on "keychain.lock" in the storage root, and
//   reports duplicateItem when one matches. Nothing here ever replaces an item. A lock
//   file that cannot be taken throws storageUnavailable (unsafeStorage for a symbolic
//   link or a file that is not ours) before the service is asked.
// - Items written past that lock are tolerated: readers agree on the oldest match,
//   and remove deletes every match.
// - Every call is bounded: a bus or daemon that does not answer within the bound is
//   notAvailable, as is a missing bus or service.
// Calls are synchronous and block for up to the bound (a few times over for an
// operation of several calls); on the main loop run them as detached work.
class LibsecretSecretStore final : public SecretStore {
 public:
  static constexpr std::string_view schemaName = "com.halcyra.tovel.GenericPassword";
  static constexpr std::string_view lockFileName = "keychain.lock";
  static constexpr std::chrono::milliseconds defaultBound{5000};

  // The storage root is created (mode 0700) when missing, at the first add.
  explicit LibsecretSecretStore(std::filesystem::path storageRoot, std::chrono::milliseconds bound = defaultBound);

  KeychainStatus copyValue(const SecretItemKey& key, halcyra::SecretBytes& value) override;
  KeychainStatus add(const SecretItemKey& key, std::string_view label, halcyra::ByteSpan value) override;
  KeychainStatus remove(const SecretItemKey& key) override;
  KeychainStatus copyPersistentReference(const SecretItemKey& key, halcyra::Bytes& reference) override;
  KeychainStatus copyByPersistentReference(halcyra::ByteSpan reference, SecretRecord& item) override;

 private:
  std::filesystem::path storageRoot_;
  std::chrono::milliseconds bound_;
};

}  // namespace tovel
