#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "TovelMac/KeyStore/KeychainStatus.h"
#include "common/Bytes.h"
#include "common/SecretBytes.h"

namespace tovel {

// One generic-password item: found by its service and account, holding a binary value.
struct SecretItemKey {
  std::string service;
  std::string account;
};

struct SecretRecord {
  std::string service;
  std::string account;
  halcyra::SecretBytes value;
};

// The user's store of generic secrets, with the Keychain's semantics that the key
// stores rely on. No call ever unlocks anything or asks the user: a locked item or
// collection is interactionNotAllowed at once. Items are never replaced: adding where
// an item already matches is duplicateItem. When several items match (written by
// something that bypassed add), every reader takes the same one: the oldest, then the
// lowest reference. Calls block their thread for at most the store's bound; a caller
// on the main loop runs them as detached work.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The agreed item's value; itemNotFound when nothing matches.
  virtual KeychainStatus copyValue(const SecretItemKey& key, halcyra::SecretBytes& value) = 0;
  // duplicateItem when an item already matches; nothing is written then.
  virtual KeychainStatus add(const SecretItemKey& key, std::string_view label, halcyra::ByteSpan value) = 0;
  // Removes every match; itemNotFound when nothing matches.
  virtual KeychainStatus remove(const SecretItemKey& key) = 0;
  // A reference that names the agreed item for as long as it exists.
  virtual KeychainStatus copyPersistentReference(const SecretItemKey& key, halcyra::Bytes& reference) = 0;
  // The item a reference names, with its service, account and value.
  virtual KeychainStatus copyByPersistentReference(halcyra::ByteSpan reference, SecretRecord& item) = 0;
};

// The order in which readers agree on one of several matching items: older first,
// then the lower reference (shorter first, so numbered paths order by number).
inline bool agreedBefore(std::uint64_t createdA, std::string_view referenceA, std::uint64_t createdB,
                         std::string_view referenceB) {
  if (createdA != createdB) return createdA < createdB;
  if (referenceA.size() != referenceB.size()) return referenceA.size() < referenceB.size();
  return referenceA < referenceB;
}

}  // namespace tovel
