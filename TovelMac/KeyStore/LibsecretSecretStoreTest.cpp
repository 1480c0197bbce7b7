// Against a real Secret Service: a private gnome-keyring in a D-Bus session of its own
// (testing/with-private-keyring), with its login collection unlocked.

#include "TovelMac/KeyStore/LibsecretSecretStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/KeyStoreTesting.h"
#include "TovelMac/KeyStore/LibsecretSchema.h"
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"
#include "common/Uuid.h"

// posix_spawn takes the environment as an argument. Helper passes on this process's own, so that
// the child reaches the same private session bus.
extern char** environ;

namespace tovel {
namespace {

using namespace keychainStatus;
using testsupport::keychainFailure;
using testsupport::outcomeOf;
using testsupport::tovelError;

// Direct use of the service, past our store: for items that bypass its lock, for
// counting what is there and for locking the collection.
class RawService {
 public:
  RawService() {
    GError* error = nullptr;
    // The shared proxy of the process, unlike the store, which opens a new one for each operation.
    // On failure service_ is null and the test is marked as failed.
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << "no Secret Service: " << error->message;
      g_error_free(error);
    }
  }
  ~RawService() {
    if (service_ != nullptr) g_object_unref(service_);
  }

  // A plain create, as a writer without our lock would do it; returns the object path.
  std::string createDirectly(const SecretItemKey& key, const halcyra::Bytes& value) {
    GError* error = nullptr;
    auto* collection = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                        nullptr, &error);
    EXPECT_EQ(error, nullptr);
    auto* attributes = secret_attributes_build(&libsecretSchema(), "service", key.service.c_str(), "account",
                                               key.account.c_str(), nullptr);
    auto* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()), static_cast<gssize>(value.size()),
                                    "application/octet-stream");
    // SECRET_ITEM_CREATE_NONE adds a further item even where the attributes already match, which
    // is how a test gets two items for one key.
    auto* item = secret_item_create_sync(collection, &libsecretSchema(), attributes, "direct", secret, SECRET_ITEM_CREATE_NONE,
                                         nullptr, &error);
    EXPECT_EQ(error, nullptr);
    // The path belongs to the item, so it is copied before the item is released.
    std::string path = item != nullptr ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)) : "";
    if (item != nullptr) g_object_unref(item);
    secret_value_unref(secret);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    return path;
  }

  std::size_t count(const SecretItemKey& key) {
    auto* attributes = secret_attributes_build(&libsecretSchema(), "service", key.service.c_str(), "account",
                                               key.account.c_str(), nullptr);
    GError* error = nullptr;
    // No unlock flag is set, and locked items are listed as well, so counting works on a locked
    // collection without a prompt.
    GList* items = secret_service_search_sync(service_, &libsecretSchema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    const auto found = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    return found;
  }

  // Locking needs no prompt; unlocking would, so a locked test keyring stays locked.
  void lockDefaultCollection() {
    GError* error = nullptr;
    auto* collection = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                        nullptr, &error);
    ASSERT_EQ(error, nullptr);
    // A list of one node on the stack, which therefore must not be passed to g_list_free; only the
    // collection is released below.
    GList objects{collection, nullptr, nullptr};
    secret_service_lock_sync(service_, &objects, nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    // Confirms the lock took effect, since the call can succeed without having locked the object.
    // A failed ASSERT leaves only this function, and the calling test goes on.
    ASSERT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
  }

 private:
  SecretService* service_ = nullptr;
};

// Googletest builds a new fixture for each test, so every test gets fresh random IDs and an item
// left behind by another cannot match. The root must be declared before the store, whose
// initialiser uses its path. "Client" does not exist at first; the first add creates it.
class KeyringTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory root;
  std::shared_ptr<SecretStore> secrets = std::make_shared<LibsecretSecretStore>(root.path() / "Client");
  halcyra::Uuid siteID = halcyra::Uuid::random();
  halcyra::Uuid deviceID = halcyra::Uuid::random();
  RawService raw;

  // Builds a new key store on every call, so a later call cannot be answered from state kept in an
  // earlier DeviceKeyStore and has to go through the shared secret store.
  DeviceKeyStore store() const { return DeviceKeyStore({secrets, {}, {}}, std::nullopt, siteID); }
  DeviceKeyStore byReference(halcyra::Bytes reference) const {
    return DeviceKeyStore({secrets, {}, {}}, std::nullopt, siteID, std::move(reference));
  }
  // Must name the item exactly as DeviceKeyStore does, with the device ID in upper case, or the
  // counts would look at the wrong key.
  SecretItemKey itemKey() const { return {store().service(), deviceID.upperText()}; }
};

TEST_F(KeyringTest, CreatesLoadsAndDeletesADeviceKey) {
  const auto created = store().identity(deviceID, true);
  // Loading without creating, and asking to create again, must both return the first key. The
  // count of one shows that the second create request added no item.
  EXPECT_EQ(store().identity(deviceID, false), created);
  EXPECT_EQ(store().identity(deviceID, true), created);
  EXPECT_EQ(raw.count(itemKey()), 1u);
  EXPECT_EQ(store().privateKey(deviceID)->size(), 32u);
  EXPECT_TRUE(std::filesystem::is_regular_file(root.path() / "Client" / "keychain.lock"));

  store().deleteKey(deviceID);
  EXPECT_EQ(raw.count(itemKey()), 0u);
  EXPECT_FALSE(store().privateKey(deviceID).has_value());
  EXPECT_EQ(outcomeOf([&] { store().identity(deviceID, false); }), tovelError(TovelError::keyUnavailable));
  // Deleting a key that is already gone is not an error for the caller, although the store reports
  // itemNotFound for it.
  EXPECT_NO_THROW(store().deleteKey(deviceID));
}

TEST_F(KeyringTest, KeepsCapabilitySecretsByteForByte) {
  const RemoteCapabilityStore capabilities(secrets, siteID);
  const auto invitation = halcyra::Uuid::random();
  halcyra::Bytes secret(32);
  // The product wraps at 256: index 0 gives 0, index 6 gives 222 and index 7 gives 259 - 256 = 3.
  // A NUL in first place would empty the secret if any step treated it as a C string.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 37);  // NUL and high bytes
  EXPECT_EQ(outcomeOf([&] { capabilities.load(invitation); }), keychainFailure(-25300));
  capabilities.save(secret, invitation);
  // Saving the same bytes again is accepted. Other bytes under the same invitation are refused
  // further down, and the count shows that neither attempt left a second item.
  capabilities.save(secret, invitation);
  const auto loaded = capabilities.load(invitation);
  EXPECT_EQ(halcyra::Bytes(loaded.bytes().begin(), loaded.bytes().end()), secret);
  EXPECT_EQ(outcomeOf([&] { capabilities.save(halcyra::Bytes(32, 1), invitation); }), tovelError(TovelError::wrongDevice));
  EXPECT_EQ(raw.count({capabilities.service(), invitation.lowerText()}), 1u);
  capabilities.delete_(invitation);
  EXPECT_NO_THROW(capabilities.delete_(invitation));
  EXPECT_EQ(raw.count({capabilities.service(), invitation.lowerText()}), 0u);
}

TEST_F(KeyringTest, TheExportedReferenceIsTheItemsPathAndOpensOnlyThatKey) {
  const auto created = store().identity(deviceID, true);
  const auto reference = store().exportPersistentReference(deviceID);
  EXPECT_TRUE(halcyra::toString(reference).starts_with("/org/freedesktop/secrets/collection/login/"))
      << halcyra::toString(reference);
  EXPECT_EQ(byReference(reference).identity(deviceID, false), created);
  // The path leads to an existing item, but its account is not the device asked for, so the key
  // must not be handed out.
  EXPECT_EQ(outcomeOf([&] { byReference(reference).identity(halcyra::Uuid::random(), false); }),
            tovelError(TovelError::wrongDevice));

  // An item of ours under another service.
  const RemoteCapabilityStore capabilities(secrets, siteID);
  const auto invitation = halcyra::Uuid::random();
  // These 32 bytes are as long as a device key, so the refusal below has to come from the item's
  // service or account and not from its length.
  capabilities.save(halcyra::Bytes(32, 5), invitation);
  halcyra::Bytes otherReference;
  ASSERT_EQ(secrets->copyPersistentReference({capabilities.service(), invitation.lowerText()}, otherReference), success);
  EXPECT_EQ(outcomeOf([&] { byReference(otherReference).identity(deviceID, false); }),
            tovelError(TovelError::wrongDevice));

  // The text is no D-Bus object path, so copyByPersistentReference returns badParameter before it
  // opens the service.
  EXPECT_EQ(outcomeOf([&] { byReference(halcyra::toBytes("not a path")).identity(deviceID, false); }),
            keychainFailure(-50));
  store().deleteKey(deviceID);
  // The path is still well formed but no object lives there now, which has to read as itemNotFound
  // and not as a broken service.
  EXPECT_EQ(outcomeOf([&] { byReference(reference).identity(deviceID, false); }), keychainFailure(-25300));
}

TEST_F(KeyringTest, ReadersAgreeOnTheOldestOfSeveralMatchesAndDeleteRemovesThemAll) {
  // Different bytes tell which item was read. The service keeps creation times in whole seconds,
  // so both items may carry the same one; agreedBefore is given the paths as well.
  const auto first = raw.createDirectly(itemKey(), halcyra::Bytes(32, 0x21));
  const auto second = raw.createDirectly(itemKey(), halcyra::Bytes(32, 0x22));
  ASSERT_EQ(raw.count(itemKey()), 2u);
  ASSERT_NE(first, second);
  const auto key = store().privateKey(deviceID);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(halcyra::Bytes(key->bytes().begin(), key->bytes().end()), halcyra::Bytes(32, 0x21));
  // The exported reference must point to the same item whose value was read above, because both go
  // through agreedItem.
  EXPECT_EQ(halcyra::toString(store().exportPersistentReference(deviceID)), first);
  // Creating adds nothing where matches exist.
  store().identity(deviceID, true);
  EXPECT_EQ(raw.count(itemKey()), 2u);
  store().deleteKey(deviceID);
  EXPECT_EQ(raw.count(itemKey()), 0u);
}

TEST_F(KeyringTest, CreationStopsBeforeTheServiceWhenTheLockFileCannotBeTaken) {
  std::filesystem::create_directories(root.path() / "real");
  std::filesystem::create_symlink(root.path() / "real", root.path() / "linked");
  { std::ofstream(root.path() / "plain-file") << "x"; }
  struct Case {
    std::filesystem::path storageRoot;
    std::string expected;
  };
  // For the link, exists() follows it and finds a directory, then the open with O_NOFOLLOW refuses
  // it. For the second path, "plain-file" is no directory, so mkdir fails and the storage is
  // unavailable.
  const Case cases[] = {
      {root.path() / "linked", tovelError(TovelError::unsafeStorage)},
      {root.path() / "plain-file" / "Client", tovelError(TovelError::storageUnavailable)},
  };
  for (const auto& c : cases) {
    const DeviceKeyStore locked({std::make_shared<LibsecretSecretStore>(c.storageRoot), {}, {}}, std::nullopt, siteID);
    EXPECT_EQ(outcomeOf([&] { locked.identity(deviceID, true); }), c.expected) << c.storageRoot;
    // Counted through the raw service, so it shows that the failed creation left nothing behind.
    EXPECT_EQ(raw.count(itemKey()), 0u);
  }
}

// A helper process with its standard input and output on pipes, ended by its pid.
class Helper {
 public:
  Helper(const std::vector<std::string>& arguments) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of every child. Otherwise the second helper would
    // inherit the write end of the first one's input, and the first would not see end of file when
    // its own is closed.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so they survive into the helper
    // as its standard streams.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // The pointers borrow from the arguments, which outlive the spawn call; the cast only
    // satisfies the C signature.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
    // After a failed spawn the pid has no defined value, so it is reset for running() and the
    // destructor.
    if (spawned != 0) pid_ = -1;
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (input_ >= 0) ::close(input_);
    if (output_ != nullptr) std::fclose(output_);
    // The test matters: kill with -1 would signal every process this user may signal. A helper
    // that was not waited for is killed and reaped, so a failed assertion leaves no process
    // behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool running() const { return pid_ > 0; }
  // End of file gives an empty string, so a helper that died early fails the comparison in the
  // test. A line of 256 characters or more would come back in pieces.
  std::string readLine() {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, output_) == nullptr) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  void say(const std::string& line) { EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size())); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may be given to another process, so the destructor must not signal it.
    pid_ = -1;
    // Follows the shell's convention for signals: a helper ended by SIGKILL, number 9, gives 128 +
    // 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

TEST_F(KeyringTest, TwoProcessesCreatingTheSameKeyAtOnceEndWithOneKeyThatBothRead) {
  const std::string helper = KEYRING_CREATE_HELPER;
  for (int round = 0; round < 3; ++round) {
    // A new device for each round, so that every round starts without a key and the creation is
    // contested again.
    const auto device = halcyra::Uuid::random();
    const std::vector<std::string> arguments = {helper, (root.path() / "Client").string(), siteID.upperText(),
                                                device.upperText()};
    Helper first(arguments), second(arguments);
    ASSERT_TRUE(first.running() && second.running());
    // Both helpers must have started before either is told to go; otherwise the start-up time of
    // the second could let the first finish alone.
    ASSERT_EQ(first.readLine(), "ready");
    ASSERT_EQ(second.readLine(), "ready");
    first.say("go\n");
    second.say("go\n");
    const auto firstKey = first.readLine();
    const auto secondKey = second.readLine();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    // 32 bytes in base64 make 11 groups of 4 characters, which is 44. This also rules out two
    // empty lines comparing as equal.
    EXPECT_EQ(firstKey.size(), 44u);
    EXPECT_EQ(firstKey, secondKey);
    EXPECT_EQ(raw.count({store().service(), device.upperText()}), 1u);
    EXPECT_EQ(store().identity(device, false).publicKey.base64(), firstKey);
  }
}

// Watches the bus for any sign of a prompt or an unlock: a monitor connection of its own.
class PromptWatch {
 public:
  PromptWatch() {
    GError* error = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A private connection, because one that becomes a monitor can no longer be used for calls.
    // The shared session connection has to stay usable for the store.
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // Installed before BecomeMonitor, so that no watched message can arrive without being seen.
    g_dbus_connection_add_filter(connection_, &PromptWatch::filter, this, nullptr);
    // These rules decide what filter() gets to count: prompt calls and unlock calls, plus the
    // marker. The null ends the array for the "^as" format.
    const char* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Prompt'",
                           "type='method_call',member='Unlock'", "type='method_call',member='TovelWatchMarker'",
                           nullptr};
    auto* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                              g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    if (reply != nullptr) g_variant_unref(reply);
  }
  ~PromptWatch() {
    if (connection_ != nullptr) {
      // The filter was registered with a bare pointer to this object, so the connection is closed
      // here while the members it uses still exist.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  // The bus keeps one sender's messages in order: once a marker sent after the
  // operations has reached the monitor, so has everything they sent.
  int promptsAfterMarker() {
    GError* error = nullptr;
    // The marker must go over the shared session connection, the one libsecret's proxies use, for
    // the order of one sender's messages to apply.
    auto* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    auto* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "TovelWatchMarker", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    // An error is expected here, as the bus has no method of that name. Only the passing of the
    // call matters, so the error is just freed.
    if (error != nullptr) g_error_free(error);
    g_object_unref(bus);
    std::unique_lock lock(mutex_);
    // The predicate covers a marker that arrived before the wait began. The ten seconds are spent
    // only when it does not arrive at all.
    EXPECT_TRUE(seen_.wait_for(lock, std::chrono::seconds(10), [this] { return marker_; }));
    return prompts_;
  }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<PromptWatch*>(data);
    // GDBus runs filters on its own worker thread, hence the lock below. Outgoing messages, such
    // as the BecomeMonitor call itself, and replies pass through untouched.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* member = g_dbus_message_get_member(message);
      std::lock_guard lock(self->mutex_);
      if (member != nullptr && std::string(member) == "TovelWatchMarker") {
        self->marker_ = true;
        self->seen_.notify_all();
      } else {
        // Anything that is not the marker counts, because the match rules let through only prompt
        // and unlock calls besides it.
        ++self->prompts_;
      }
      // A monitor must never answer: dropped here, no automatic error reply goes out.
      g_object_unref(message);
      // A filter owns the message it is given; releasing it and returning null tells GDBus that it
      // was consumed.
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable seen_;
  bool marker_ = false;
  int prompts_ = 0;
};

// Runs alone against its own keyring: a locked test keyring cannot be unlocked without a prompt.
TEST_F(KeyringTest, LockedCollectionIsInteractionNotAllowedAtOnceWithoutAPrompt) {
  const RemoteCapabilityStore capabilities(secrets, siteID);
  const auto invitation = halcyra::Uuid::random();
  // Everything the operations need is created now, because nothing can be added once the
  // collection is locked.
  store().identity(deviceID, true);
  capabilities.save(halcyra::Bytes(32, 3), invitation);
  const auto reference = store().exportPersistentReference(deviceID);
  raw.lockDefaultCollection();

  // Started after the lock call, so that only the operations below are observed.
  PromptWatch watch;
  const auto locked = keychainFailure(-25308);
  // The new random IDs have no match to find, so those two creations must be stopped by the locked
  // collection. The other operations meet an existing locked item.
  const std::pair<std::string, std::function<void()>> operations[] = {
      {"load", [&] { store().identity(deviceID, false); }},
      {"create another", [&] { store().identity(halcyra::Uuid::random(), true); }},
      {"delete", [&] { store().deleteKey(deviceID); }},
      {"load by reference", [&] { byReference(reference).identity(deviceID, false); }},
      {"capability load", [&] { capabilities.load(invitation); }},
      {"capability save", [&] { capabilities.save(halcyra::Bytes(32, 4), halcyra::Uuid::random()); }},
  };
  for (const auto& [name, operation] : operations) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeOf(operation), locked) << name;
    // Far below the bound: a prompt or a wait would show here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, LibsecretSecretStore::defaultBound) << name;
  }
  // The key store reports its own error for the export, not the keychain status that the other
  // operations pass on.
  EXPECT_EQ(outcomeOf([&] { store().exportPersistentReference(deviceID); }), tovelError(TovelError::keyUnavailable));
  EXPECT_EQ(watch.promptsAfterMarker(), 0);
  // The item is still there, so the refused delete removed nothing.
  EXPECT_EQ(raw.count(itemKey()), 1u);
}

}  // namespace
}  // namespace tovel
