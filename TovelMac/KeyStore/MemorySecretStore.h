#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TovelMac/KeyStore/SecretStore.h"

namespace tovel {

// A secret store in memory for tests, with the semantics of the real one and ways to
// make it misbehave: a status for the next call of an operation, a locked collection,
// matching items that bypassed add, and a writer that gets in just before an add.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Operation { copyValue, add, remove, copyPersistentReference, copyByPersistentReference };

  struct StoredItem {
    std::string service;
    std::string account;
    std::string label;
    halcyra::Bytes value;
    std::uint64_t created = 0;
    std::string reference;
  };

  KeychainStatus copyValue(const SecretItemKey& key, halcyra::SecretBytes& value) override;
  KeychainStatus add(const SecretItemKey& key, std::string_view label, halcyra::ByteSpan value) override;
  KeychainStatus remove(const SecretItemKey& key) override;
  KeychainStatus copyPersistentReference(const SecretItemKey& key, halcyra::Bytes& reference) override;
  KeychainStatus copyByPersistentReference(halcyra::ByteSpan reference, SecretRecord& item) override;

  // The next call of the operation answers this status and does nothing else.
  void failNext(Operation operation, KeychainStatus status);
  // A locked collection: every item is locked and nothing can be added.
  void setLocked(bool locked);
  // Stores an item without the duplicate check, as a writer that bypassed add would.
  // created orders it among its matches; by default it is the newest.
  StoredItem insertDirectly(const SecretItemKey& key, halcyra::ByteSpan value,
                                   std::optional<std::uint64_t> created = std::nullopt);
  // Runs once, at the start of the next add, before its duplicate check.
  void beforeNextAdd(std::function<void()> action);

  std::vector<StoredItem> items() const;
  std::size_t calls(Operation operation) const;

 private:
  std::optional<KeychainStatus> injected(Operation operation);
  const StoredItem* agreed(const SecretItemKey& key) const;
  std::vector<const StoredItem*> matches(const SecretItemKey& key) const;
  const StoredItem& insert(const SecretItemKey& key, std::string_view label, halcyra::ByteSpan value,
                           std::optional<std::uint64_t> created);

  mutable std::recursive_mutex mutex_;
  std::vector<StoredItem> items_;
  std::map<Operation, KeychainStatus> failures_;
  std::map<Operation, std::size_t> calls_;
  std::function<void()> beforeAdd_;
  bool locked_ = false;
  std::uint64_t clock_ = 100;
  std::uint64_t nextNumber_ = 1;
};

}  // namespace tovel
