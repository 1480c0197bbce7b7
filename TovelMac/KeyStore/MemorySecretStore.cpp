/*
 * Keeps secret items in a vector under one mutex and answers the SecretStore calls from it. Each
 * of those calls first passes through injected, which counts it and may end it with a planned
 * status. The check for a missing or duplicate item follows, and the locked check comes last, so a
 * locked store still answers itemNotFound or duplicateItem where that applies. The private helpers
 * take no lock themselves: their callers must already hold it.
 */
#include "TovelMac/KeyStore/MemorySecretStore.h"

#include <algorithm>
#include <utility>

namespace tovel {

using namespace keychainStatus;

// Counts before looking for a planned status, so calls() includes the calls that a planned status
// ends. The entry is erased on use, so one failNext affects one call; planning again before that
// call replaces the earlier status.
std::optional<KeychainStatus> MemorySecretStore::injected(Operation operation) {
  ++calls_[operation];
  const auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  const auto status = found->second;
  failures_.erase(found);
  return status;
}

// The pointers lead into items_, so they hold only while the lock is held and the vector is
// unchanged.
std::vector<const MemorySecretStore::StoredItem*> MemorySecretStore::matches(const SecretItemKey& key) const {
  std::vector<const StoredItem*> found;
  for (const auto& item : items_) {
    if (item.service == key.service && item.account == key.account) found.push_back(&item);
  }
  return found;
}

const MemorySecretStore::StoredItem* MemorySecretStore::agreed(const SecretItemKey& key) const {
  const StoredItem* best = nullptr;
  for (const auto* item : matches(key)) {
    // Creation 5 wins over creation 101 whatever the references are. At equal creation,
    // "/memory/item/9" wins over "/memory/item/10" because it is shorter.
    if (best == nullptr || agreedBefore(item->created, item->reference, best->created, best->reference)) best = item;
  }
  return best;
}

KeychainStatus MemorySecretStore::copyValue(const SecretItemKey& key, halcyra::SecretBytes& value) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(Operation::copyValue)) return *status;
  const auto* item = agreed(key);
  if (item == nullptr) return itemNotFound;
  if (locked_) return interactionNotAllowed;
  value = halcyra::SecretBytes(halcyra::ByteSpan(item->value));
  return success;
}

KeychainStatus MemorySecretStore::add(const SecretItemKey& key, std::string_view label, halcyra::ByteSpan value) {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    // Taking the action out leaves beforeAdd_ empty, so an add made by the action itself does not
    // start it again. The lock ends with this block, so other threads can use the store while the
    // action runs.
    action = std::exchange(beforeAdd_, nullptr);
  }
  if (action) action();
  // One lock covers the duplicate check and the insert, so an item the action stored is seen here
  // and no other writer gets in between.
  std::lock_guard lock(mutex_);
  if (auto status = injected(Operation::add)) return *status;
  if (!matches(key).empty()) return duplicateItem;
  if (locked_) return interactionNotAllowed;
  insert(key, label, value, std::nullopt);
  return success;
}

KeychainStatus MemorySecretStore::remove(const SecretItemKey& key) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(Operation::remove)) return *status;
  if (matches(key).empty()) return itemNotFound;
  if (locked_) return interactionNotAllowed;
  std::erase_if(items_, [&](const StoredItem& item) { return item.service == key.service && item.account == key.account; });
  return success;
}

KeychainStatus MemorySecretStore::copyPersistentReference(const SecretItemKey& key, halcyra::Bytes& reference) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(Operation::copyPersistentReference)) return *status;
  const auto* item = agreed(key);
  if (item == nullptr) return itemNotFound;
  if (locked_) return interactionNotAllowed;
  reference = halcyra::toBytes(item->reference);
  return success;
}

KeychainStatus MemorySecretStore::copyByPersistentReference(halcyra::ByteSpan reference, SecretRecord& item) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(Operation::copyByPersistentReference)) return *status;
  const auto text = halcyra::toString(reference);
  const auto found = std::find_if(items_.begin(), items_.end(), [&](const StoredItem& stored) { return stored.reference == text; });
  if (found == items_.end()) return itemNotFound;
  if (locked_) return interactionNotAllowed;
  item = SecretRecord{found->service, found->account, halcyra::SecretBytes(halcyra::ByteSpan(found->value))};
  return success;
}

void MemorySecretStore::failNext(Operation operation, KeychainStatus status) {
  std::lock_guard lock(mutex_);
  failures_[operation] = status;
}

void MemorySecretStore::setLocked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

const MemorySecretStore::StoredItem& MemorySecretStore::insert(const SecretItemKey& key, std::string_view label,
                                                               halcyra::ByteSpan value,
                                                               std::optional<std::uint64_t> created) {
  StoredItem item;
  item.service = key.service;
  item.account = key.account;
  item.label = std::string(label);
  item.value.assign(value.begin(), value.end());
  // The argument is evaluated even when created is given, so the clock moves on each insert: a
  // default item gets 101, one with an explicit 50 keeps 50, and the next default item gets 103.
  item.created = created.value_or(++clock_);
  // Numbers are not reused after a removal, so a reference to a removed item finds nothing instead
  // of a later item.
  item.reference = "/memory/item/" + std::to_string(nextNumber_++);
  items_.push_back(std::move(item));
  return items_.back();
}

MemorySecretStore::StoredItem MemorySecretStore::insertDirectly(const SecretItemKey& key, halcyra::ByteSpan value,
                                                                       std::optional<std::uint64_t> created) {
  std::lock_guard lock(mutex_);
  return insert(key, "inserted directly", value, created);
}

void MemorySecretStore::beforeNextAdd(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  beforeAdd_ = std::move(action);
}

std::vector<MemorySecretStore::StoredItem> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::size_t MemorySecretStore::calls(Operation operation) const {
  std::lock_guard lock(mutex_);
  // Looks the count up without adding an entry; an operation not yet called counts as 0.
  const auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

}  // namespace tovel
