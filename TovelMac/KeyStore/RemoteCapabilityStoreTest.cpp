/*
 * Runs RemoteCapabilityStore against the in-memory store and checks the items it writes, the
 * errors it gives and how often it calls add. State passes between calls only through the shared
 * MemorySecretStore, because store() builds a new RemoteCapabilityStore each time. Single tests
 * cover the item's form, repeated saves and the separation of sites, and a table walks through the
 * statuses of load, save and delete.
 */
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"

#include <gtest/gtest.h>

#include "TovelCore/testing/TestPairing.h"
#include "TovelMac/KeyStore/KeyStoreTesting.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"

namespace tovel {
namespace {

using namespace keychainStatus;
using testsupport::keychainFailure;
using testsupport::numberedUuid;
using testsupport::outcomeOf;
using testsupport::tovelError;
using Op = MemorySecretStore::Operation;

// GoogleTest creates this fixture anew for each test, so each test begins with an empty secret
// store.
class RemoteCapabilityStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  // The letters are upper case on purpose for the first test, which expects both identifiers in
  // lower case in the stored item.
  halcyra::Uuid siteID = halcyra::Uuid::parse("A1B2C3D4-0000-4000-8000-00000000000A").value();
  halcyra::Uuid invitationID = halcyra::Uuid::parse("B0B0C0C0-0000-4000-8000-0000000000EE").value();
  halcyra::Bytes secret = halcyra::Bytes(32, 0x11);
  // Reads secrets at the time of the call, so after a test replaces that pointer, the next store()
  // works on the new one.
  RemoteCapabilityStore store() const { return RemoteCapabilityStore(secrets, siteID); }
  SecretItemKey itemKey() const { return {store().service(), invitationID.lowerText()}; }
};

TEST_F(RemoteCapabilityStoreTest, KeepsOneLowerCaseItemPerInvitation) {
  store().save(secret, invitationID);
  EXPECT_EQ(store().service(), "com.halcyra.tovel.remote-capability.v1.a1b2c3d4-0000-4000-8000-00000000000a");
  ASSERT_EQ(secrets->items().size(), 1u);
  const auto item = secrets->items().front();
  EXPECT_EQ(item.account, "b0b0c0c0-0000-4000-8000-0000000000ee");
  EXPECT_EQ(item.label, "Halcyra remote invitation");
  EXPECT_EQ(item.value, secret);
  const auto loaded = store().load(invitationID);
  EXPECT_EQ(halcyra::Bytes(loaded.bytes().begin(), loaded.bytes().end()), secret);
}

TEST_F(RemoteCapabilityStoreTest, SavingTheSameSecretAgainWritesNothingAndAnotherIsRefused) {
  store().save(secret, invitationID);
  store().save(secret, invitationID);
  // The second save ended at the comparison with the loaded secret, so only the first one reached
  // add.
  EXPECT_EQ(secrets->calls(Op::add), 1u);
  EXPECT_EQ(outcomeOf([&] { store().save(halcyra::Bytes(32, 0x22), invitationID); }), tovelError(TovelError::wrongDevice));
  ASSERT_EQ(secrets->items().size(), 1u);
  EXPECT_EQ(secrets->items().front().value, secret);
}

TEST_F(RemoteCapabilityStoreTest, EveryStatusOfEveryOperationGivesItsResult) {
  struct Case {
    std::string name;
    std::function<void(MemorySecretStore&, const SecretItemKey&)> arrange;
    std::function<void(const RemoteCapabilityStore&)> act;
    std::string expected;
    // The add calls that reached the store, failed ones included. insertDirectly is not counted,
    // so "load: found" expects 0.
    std::size_t addsAfter;
  };
  const halcyra::Bytes good(32, 0x11);
  const auto stored = [=](halcyra::Bytes value) {
    // Captures by value, since the returned function runs after this helper and its argument are
    // gone.
    return [=](MemorySecretStore& s, const SecretItemKey& key) { s.insertDirectly(key, value); };
  };
  const auto fail = [](Op op, KeychainStatus status) {
    return [=](MemorySecretStore& s, const SecretItemKey&) { s.failNext(op, status); };
  };
  const auto load = [this](const RemoteCapabilityStore& s) { s.load(invitationID); };
  const auto save = [this, good](const RemoteCapabilityStore& s) { s.save(good, invitationID); };
  const auto remove = [this](const RemoteCapabilityStore& s) { s.delete_(invitationID); };
  // An empty arrange leaves the store empty. In "save: add reports a duplicate", load then finds
  // nothing, add is called and the planned status ends it, which gives -25299 and one add. In
  // "save: load locked", the status is not itemNotFound, so save stops before add and the count
  // stays 0.
  const Case cases[] = {
      {"load: found", stored(good), load, "ok", 0},
      {"load: never saved", {}, load, keychainFailure(-25300), 0},
      {"load: locked", fail(Op::copyValue, interactionNotAllowed), load, keychainFailure(-25308), 0},
      {"load: not available", fail(Op::copyValue, notAvailable), load, keychainFailure(-25291), 0},
      {"load: 31 bytes", stored(halcyra::Bytes(31, 1)), load, tovelError(TovelError::keyUnavailable), 0},
      {"save: new", {}, save, "ok", 1},
      {"save: 31 bytes, before the store is asked", {},
       [this](const RemoteCapabilityStore& s) { s.save(halcyra::Bytes(31, 1), invitationID); },
       tovelError(TovelError::invalidKey), 0},
      {"save: load locked", fail(Op::copyValue, interactionNotAllowed), save, keychainFailure(-25308), 0},
      {"save: stored value 31 bytes", stored(halcyra::Bytes(31, 1)), save, tovelError(TovelError::keyUnavailable), 0},
      {"save: add reports a duplicate", fail(Op::add, duplicateItem), save, keychainFailure(-25299), 1},
      {"save: add locked", fail(Op::add, interactionNotAllowed), save, keychainFailure(-25308), 1},
      {"delete: removed", stored(good), remove, "ok", 0},
      {"delete: missing", {}, remove, "ok", 0},
      {"delete: locked", fail(Op::remove, interactionNotAllowed), remove, keychainFailure(-25308), 0},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps call counts, items and unused planned statuses out of the
    // next one. It must be in place before store() is called below, which copies the pointer.
    secrets = std::make_shared<MemorySecretStore>();
    // Calling an empty std::function would throw, so cases without an arrangement skip this step.
    if (c.arrange) c.arrange(*secrets, itemKey());
    const auto capabilities = store();
    EXPECT_EQ(outcomeOf([&] { c.act(capabilities); }), c.expected) << c.name;
    EXPECT_EQ(secrets->calls(Op::add), c.addsAfter) << c.name;
  }
}

TEST_F(RemoteCapabilityStoreTest, TwoShopsWithOneInvitationIdentifierKeepSeparateItems) {
  // Both stores share one MemorySecretStore and use the same account; only the service, made from
  // the site identifier, differs.
  const RemoteCapabilityStore other(secrets, numberedUuid(0x51, 2));
  store().save(secret, invitationID);
  EXPECT_EQ(outcomeOf([&] { other.load(invitationID); }), keychainFailure(-25300));
  other.save(halcyra::Bytes(32, 0x22), invitationID);
  other.delete_(invitationID);
  // The delete through the other store took only the item under its own service, so this one still
  // loads and is the single item left.
  EXPECT_NO_THROW(store().load(invitationID));
  EXPECT_EQ(secrets->items().size(), 1u);
}

}  // namespace
}  // namespace tovel
