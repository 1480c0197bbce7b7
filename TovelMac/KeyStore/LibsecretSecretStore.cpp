/*
 * Keeps secrets in the user's Secret Service through blocking libsecret calls and turns every
 * GError into a keychain status. Each operation starts one CallBound, opens its own service proxy
 * and then searches by the two attributes or opens an item by its path. Readers pass their matches
 * through agreedItem, so a value and a reference come from the same item. Only add takes the file
 * lock, before it asks the service, and holds it until it returns. The owner types release the
 * GLib objects on every early return, and output arguments are written only on success.
 */
#include "TovelMac/KeyStore/LibsecretSecretStore.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Opening an item by its object path is the one call of the unstable part of the API.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/KeyStore/LibsecretSchema.h"
#include "common/FileDescriptor.h"

namespace tovel {

using namespace keychainStatus;

namespace {

struct GObjectRelease {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectOwner = std::unique_ptr<T, GObjectRelease>;

struct GErrorRelease {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorOwner = std::unique_ptr<GError, GErrorRelease>;

struct HashTableRelease {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTableOwner = std::unique_ptr<GHashTable, HashTableRelease>;

struct SecretValueRelease {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValueOwner = std::unique_ptr<SecretValue, SecretValueRelease>;

// A search result: a list of items, each holding a reference.
class ItemList {
 public:
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  // Frees the nodes together with the reference each one holds; a null list is fine. Item pointers
  // taken from each() or agreedItem are borrowed and must not outlive the list.
  ~ItemList() { g_list_free_full(list_, g_object_unref); }

  // The raw slot for a search to fill. Storing into a filled slot would leak the earlier list, so
  // one ItemList serves one search.
  GList** out() { return &list_; }
  bool empty() const { return list_ == nullptr; }

  template <typename Visit>
  void each(Visit visit) const {
    for (GList* node = list_; node != nullptr; node = node->next) visit(static_cast<::SecretItem*>(node->data));
  }

 private:
  GList* list_ = nullptr;
};

// Cancels the calls of one operation once its bound has passed, so that a bus or
// daemon that never answers costs the bound and no more.
class CallBound {
 public:
  // The wait returns false only if the bound ran out with done_ still unset, and only then are the
  // calls cancelled. All calls of an operation share the bound: with 5000 ms, an open that took
  // 3000 leaves 2000 for the search. A cancelled cancellable stays cancelled, so later calls of
  // that operation fail too.
  explicit CallBound(std::chrono::milliseconds bound)
      : cancellable_(g_cancellable_new()), watchdog_([this, bound] {
          std::unique_lock lock(mutex_);
          if (!finished_.wait_for(lock, bound, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
        }) {}
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;
  ~CallBound() {
    {
      // Set under the mutex so that the watchdog cannot miss it between testing done_ and going to
      // sleep.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    // The thread uses the members of this object, and destroying a joinable std::thread would end
    // the process.
    watchdog_.join();
  }

  GCancellable* get() const { return cancellable_.get(); }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  GObjectOwner<GCancellable> cancellable_;
  // Declared last because the thread starts in the initialiser list and needs the mutex,
  // condition, flag and cancellable already built.
  std::thread watchdog_;
};

// Locked is the only state a user could change; everything else that goes wrong on
// the way to the service (no bus, no daemon, no answer in time, a broken reply) means
// the store cannot be used now.
KeychainStatus statusOf(const GError* error) {
  // Codes have a meaning only within their domain. A call cancelled by CallBound carries a GIO
  // error, so it falls through to notAvailable.
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: return interactionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT: return itemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS: return duplicateItem;
      default: break;
    }
  }
  return notAvailable;
}

// A vanished object path may be reported as an unknown object, method or interface, so all three
// count as gone.
bool isMissingObject(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
}

// Opens a new proxy instead of the shared one that secret_service_get_sync returns, with the
// session through which secret values travel. A null proxy without an error counts as
// notAvailable.
KeychainStatus openService(GCancellable* cancellable, GObjectOwner<SecretService>& service) {
  GError* raw = nullptr;
  service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
  ErrorOwner error(raw);
  if (error) return statusOf(error.get());
  return service ? success : notAvailable;
}

// The names must match those in libsecretSchema(), and the null ends the variadic list.
HashTableOwner attributesOf(const SecretItemKey& key) {
  return HashTableOwner(secret_attributes_build(&libsecretSchema(), "service", key.service.c_str(), "account",
                                                key.account.c_str(), nullptr));
}

// Without SECRET_SEARCH_ALL a single match would come back, and agreedItem and remove would not
// see duplicates. No match is success with an empty list; the caller decides what that means.
KeychainStatus search(SecretService* service, const SecretItemKey& key, bool loadSecrets, GCancellable* cancellable,
                      ItemList& items) {
  const auto attributes = attributesOf(key);
  // Never SECRET_SEARCH_UNLOCK: that would ask the user.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GError* raw = nullptr;
  *items.out() = secret_service_search_sync(service, &libsecretSchema(), attributes.get(), flags, cancellable, &raw);
  ErrorOwner error(raw);
  return error ? statusOf(error.get()) : success;
}

std::string pathOf(::SecretItem* item) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)); }

// The one match every reader takes. Locked matches hide their order, so any locked
// match makes the answer interactionNotAllowed.
KeychainStatus agreedItem(const ItemList& items, ::SecretItem*& chosen) {
  chosen = nullptr;
  if (items.empty()) return itemNotFound;
  bool locked = false;
  // A later match replaces the chosen one only when agreedBefore puts it first: of items created
  // at 200 and then 100, the second wins. The loop visits every match because one locked item
  // anywhere changes the answer.
  items.each([&](::SecretItem* item) {
    if (secret_item_get_locked(item)) locked = true;
    if (chosen == nullptr ||
        agreedBefore(secret_item_get_created(item), pathOf(item), secret_item_get_created(chosen), pathOf(chosen))) {
      chosen = item;
    }
  });
  return locked ? interactionNotAllowed : success;
}

KeychainStatus valueOf(::SecretItem* item, halcyra::SecretBytes& value) {
  // The secret is null unless it was loaded, so the item must come from a search or an open that
  // asked for it.
  SecretValueOwner secret(secret_item_get_secret(item));
  if (!secret) return secret_item_get_locked(item) ? interactionNotAllowed : notAvailable;
  gsize length = 0;
  // The length is taken from libsecret and not from a terminator, since the value may contain NUL
  // bytes.
  const gchar* bytes = secret_value_get(secret.get(), &length);
  value = halcyra::SecretBytes(halcyra::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes), length));
  return success;
}

// Serialises search-then-create across threads and processes: flock conflicts
// between separate opens of the file, in one process as in two.
halcyra::FileDescriptor lockStorage(const std::filesystem::path& root) {
  // Errors of these two steps can be dropped because the mkdir or the open below fails on the same
  // trouble and reports it.
  std::error_code ignored;
  if (!std::filesystem::exists(root, ignored)) {
    std::filesystem::create_directories(root.parent_path(), ignored);
    // The last directory is made by mkdir to get mode 0700. EEXIST is accepted because another
    // process may have created it since the check.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) throw TovelError(TovelError::storageUnavailable);
  }
  halcyra::FileDescriptor directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // With O_DIRECTORY a symbolic link can show up as ENOTDIR as well as ELOOP, so both mean
  // unsafeStorage.
  if (!directory) throw TovelError(errno == ELOOP || errno == ENOTDIR ? TovelError::unsafeStorage : TovelError::storageUnavailable);
  const std::string name(LibsecretSecretStore::lockFileName);
  halcyra::FileDescriptor lock(halcyra::retryOnInterrupt([&] {
    // Opening relative to the directory descriptor keeps the name inside the directory just
    // opened, even if the path is replaced meanwhile. O_NONBLOCK keeps a special file from
    // stalling the open before fstat can refuse it.
    return ::openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  }));
  if (!lock) throw TovelError(errno == ELOOP ? TovelError::unsafeStorage : TovelError::storageUnavailable);
  struct stat status {};
  if (::fstat(lock.get(), &status) != 0) throw TovelError(TovelError::storageUnavailable);
  // Checked on the open descriptor, so the file examined is the very file that gets locked.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid()) throw TovelError(TovelError::unsafeStorage);
  if (halcyra::retryOnInterrupt([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) {
    throw TovelError(TovelError::storageUnavailable);
  }
  // The lock lives as long as this descriptor. The file stays on disk: if it were unlinked, two
  // writers could hold locks on two different files of the same name.
  return lock;
}

}  // namespace

const ::SecretSchema& libsecretSchema() {
  static const ::SecretSchema value = [] {
    ::SecretSchema made{};
    // The view is made from a string literal, so data() ends in the NUL that the C field needs.
    made.name = LibsecretSecretStore::schemaName.data();
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // Value initialisation left the remaining entries zeroed, and the first null name ends the
    // list.
    made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return value;
}

LibsecretSecretStore::LibsecretSecretStore(std::filesystem::path storageRoot, std::chrono::milliseconds bound)
    : storageRoot_(std::move(storageRoot)), bound_(bound) {}

KeychainStatus LibsecretSecretStore::copyValue(const SecretItemKey& key, halcyra::SecretBytes& value) {
  CallBound bound(bound_);
  GObjectOwner<SecretService> service;
  if (auto status = openService(bound.get(), service); status != success) return status;
  ItemList items;
  if (auto status = search(service.get(), key, true, bound.get(), items); status != success) return status;
  ::SecretItem* item = nullptr;
  if (auto status = agreedItem(items, item); status != success) return status;
  return valueOf(item, value);
}

KeychainStatus LibsecretSecretStore::add(const SecretItemKey& key, std::string_view label, halcyra::ByteSpan value) {
  // Declared first and so destroyed last: the lock covers everything from the search to the answer
  // of the create call.
  const auto lock = lockStorage(storageRoot_);
  CallBound bound(bound_);
  GObjectOwner<SecretService> service;
  if (auto status = openService(bound.get(), service); status != success) return status;
  ItemList items;
  if (auto status = search(service.get(), key, false, bound.get(), items); status != success) return status;
  // The search lists locked matches too, so an existing locked item is reported as duplicateItem.
  if (!items.empty()) return duplicateItem;

  GError* raw = nullptr;
  GObjectOwner<SecretCollection> collection(
      secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, bound.get(), &raw));
  ErrorOwner error(raw);
  if (error) return statusOf(error.get());
  if (!collection) return noDefaultKeychain;
  // Tested before the create call, which could need a prompt to get into a locked collection.
  if (secret_collection_get_locked(collection.get())) return interactionNotAllowed;

  SecretValueOwner secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()), static_cast<gssize>(value.size()),
                                           "application/octet-stream"));
  const auto attributes = attributesOf(key);
  const std::string labelText(label);
  GObjectOwner<::SecretItem> created(secret_item_create_sync(collection.get(), &libsecretSchema(), attributes.get(), labelText.c_str(),
                                                           secret.get(), SECRET_ITEM_CREATE_NONE, bound.get(), &raw));
  // Reusing raw is allowed because it is still null here, as GLib requires of an error slot; a set
  // one has already returned above.
  error.reset(raw);
  if (error) return statusOf(error.get());
  return created ? success : notAvailable;
}

KeychainStatus LibsecretSecretStore::remove(const SecretItemKey& key) {
  CallBound bound(bound_);
  GObjectOwner<SecretService> service;
  if (auto status = openService(bound.get(), service); status != success) return status;
  ItemList items;
  if (auto status = search(service.get(), key, false, bound.get(), items); status != success) return status;
  if (items.empty()) return itemNotFound;
  // A separate first pass, so that a locked match stops the removal before any item has been
  // deleted.
  bool locked = false;
  items.each([&](::SecretItem* item) { locked = locked || secret_item_get_locked(item); });
  if (locked) return interactionNotAllowed;
  KeychainStatus result = success;
  items.each([&](::SecretItem* item) {
    // each() cannot be left early, so the remaining items are skipped instead. If the second of
    // three deletions fails, the first item is gone and the third remains.
    if (result != success) return;
    GError* raw = nullptr;
    secret_item_delete_sync(item, bound.get(), &raw);
    ErrorOwner error(raw);
    // Another remover may have got there first.
    if (error && !isMissingObject(error.get()) && statusOf(error.get()) != itemNotFound) result = statusOf(error.get());
  });
  return result;
}

KeychainStatus LibsecretSecretStore::copyPersistentReference(const SecretItemKey& key, halcyra::Bytes& reference) {
  CallBound bound(bound_);
  GObjectOwner<SecretService> service;
  if (auto status = openService(bound.get(), service); status != success) return status;
  ItemList items;
  if (auto status = search(service.get(), key, false, bound.get(), items); status != success) return status;
  ::SecretItem* item = nullptr;
  if (auto status = agreedItem(items, item); status != success) return status;
  reference = halcyra::toBytes(pathOf(item));
  return success;
}

KeychainStatus LibsecretSecretStore::copyByPersistentReference(halcyra::ByteSpan reference, SecretRecord& item) {
  // An embedded NUL needs its own test below, because c_str() would stop there: "/a", NUL, "b"
  // would be checked and opened as "/a".
  const auto path = halcyra::toString(reference);
  // libsecret asserts on a malformed path; refuse it before any call.
  if (path.find('\0') != std::string::npos || !g_variant_is_object_path(path.c_str())) return badParameter;

  CallBound bound(bound_);
  GObjectOwner<SecretService> service;
  if (auto status = openService(bound.get(), service); status != success) return status;
  GError* raw = nullptr;
  GObjectOwner<::SecretItem> found(
      secret_item_new_for_dbus_path_sync(service.get(), path.c_str(), SECRET_ITEM_LOAD_SECRET, bound.get(), &raw));
  ErrorOwner error(raw);
  // Missing objects are tested first, since statusOf would turn those D-Bus errors into
  // notAvailable.
  if (error) return isMissingObject(error.get()) ? itemNotFound : statusOf(error.get());
  if (!found) return itemNotFound;
  if (secret_item_get_locked(found.get())) return interactionNotAllowed;

  // Filled apart and moved out at the end, so the caller's record stays unchanged when valueOf
  // fails.
  SecretRecord result;
  const HashTableOwner attributes(secret_item_get_attributes(found.get()));
  // The table keeps ownership of its strings, so the text is copied; an absent attribute becomes
  // an empty string.
  const auto attribute = [&](const char* name) -> std::string {
    const auto* text = static_cast<const char*>(g_hash_table_lookup(attributes.get(), name));
    return text != nullptr ? text : "";
  };
  // An item of another schema has no service or account of ours.
  if (attribute("xdg:schema") == schemaName) {
    result.service = attribute("service");
    result.account = attribute("account");
  }
  if (auto status = valueOf(found.get(), result.value); status != success) return status;
  item = std::move(result);
  return success;
}

}  // namespace tovel
