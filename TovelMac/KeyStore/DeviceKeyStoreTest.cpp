/*
 * Checks the device key store against an in-memory secret store whose contents, failures and call
 * counts the tests control. Outcomes are compared as text: outcomeOf runs a call and names how it
 * ended, "ok" for a plain return, so one table can hold successes and refusals side by side. The
 * stores that the fixtures hand out are short-lived and share one MemorySecretStore, so what one
 * writes the next one reads. Table tests replace that shared pointer for each row, and must do so
 * before arranging the row and building its store. Sealing has its own fixture, with a recording
 * seal and a clock that can be set.
 */
#include "TovelMac/KeyStore/DeviceKeyStore.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "TovelCore/testing/TestPairing.h"
#include "TovelMac/KeyStore/KeyStoreTesting.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "common/Base64.h"
#include "common/Hex.h"
#include "common/X25519.h"

namespace tovel {
namespace {

using namespace keychainStatus;
using testsupport::keychainFailure;
using testsupport::numberedUuid;
using testsupport::outcomeOf;
using testsupport::tovelError;
using Op = MemorySecretStore::Operation;

// A key of 32 equal bytes. Any 32 bytes serve as an X25519 private key, and different small fills
// give different keys even though X25519 ignores the three lowest bits of the first byte, because
// the other bytes differ too.
halcyra::Bytes keyBytes(std::uint8_t fill) { return halcyra::Bytes(32, fill); }

// Derives the public half with the same X25519 code and wraps its base64 form, so a test can tell
// which private key is behind an identity. The argument must be a key that x25519::publicKey
// accepts, since the result is dereferenced directly.
PublicKey publicKeyOf(const halcyra::Bytes& privateKey) {
  return PublicKey(halcyra::base64Encode(*halcyra::x25519::publicKey(privateKey)));
}

// Holds one shop, one device and the secret store they share. Tests plant items with
// insertDirectly to bypass the key store, or go through a store made by one of the helpers.
class DeviceKeyStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  // By convention here the first number tells the kind of identifier (0x51 for shops, 0xd0 for
  // devices) and the second one tells two of a kind apart.
  halcyra::Uuid siteID = numberedUuid(0x51, 1);
  halcyra::Uuid deviceID = numberedUuid(0xd0, 1);

  // The seal and the clock stay unset because no test of this fixture seals a start key. Passing
  // no site gives a store that is bound to no shop.
  DeviceKeyStore store(std::optional<halcyra::Uuid> site) const {
    return DeviceKeyStore({secrets, {}, {}}, std::nullopt, site);
  }
  DeviceKeyStore shopStore() const { return store(siteID); }
  // Bound to the same shop as shopStore(), since an item read by reference must still carry this
  // store's service name.
  DeviceKeyStore referenceStore(halcyra::Bytes reference) const {
    return DeviceKeyStore({secrets, {}, {}}, std::nullopt, siteID, std::move(reference));
  }
  // Takes the service from a real store instead of spelling it out, so planted items land exactly
  // where the key store looks. The account must be in upper case to match.
  SecretItemKey itemKey() const { return {shopStore().service(), deviceID.upperText()}; }
  // Adds up the calls of the five operations. Items planted with insertDirectly do not count, so a
  // total of 0 means that the key store refused before it asked the secret store.
  std::size_t allCalls() const {
    std::size_t total = 0;
    for (auto op : {Op::copyValue, Op::add, Op::remove, Op::copyPersistentReference, Op::copyByPersistentReference}) {
      total += secrets->calls(op);
    }
    return total;
  }
};

TEST_F(DeviceKeyStoreTest, ServiceNamesJoinTheirPartsInOrder) {
  // Each identifier is parsed from the opposite case to the one expected in the name: the site
  // goes in upper and comes out lower, the check goes in lower and comes out upper. A name that
  // merely kept the input's case would fail.
  const auto site = halcyra::Uuid::parse("A1B2C3D4-0000-4000-8000-00000000000A").value();
  const auto check = halcyra::Uuid::parse("e5f6a7b8-0000-4000-8000-00000000000b").value();
  struct Case {
    std::optional<halcyra::Uuid> check, site;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "com.halcyra.tovel.device-key.v1"},
      {std::nullopt, site, "com.halcyra.tovel.device-key.v1.shop.a1b2c3d4-0000-4000-8000-00000000000a"},
      {check, std::nullopt, "com.halcyra.tovel.device-key.v1.check.E5F6A7B8-0000-4000-8000-00000000000B"},
      {check, site,
       "com.halcyra.tovel.device-key.v1.shop.a1b2c3d4-0000-4000-8000-00000000000a"
       ".check.E5F6A7B8-0000-4000-8000-00000000000B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceKeyStore({secrets, {}, {}}, c.check, c.site).service(), c.expected);
  }
}

// Each status the secret store can answer, per operation, and what the store makes of it.
TEST_F(DeviceKeyStoreTest, EveryStatusOfEveryOperationGivesItsResult) {
  // One row: arrange prepares an empty secret store (left as it is when unset), act makes one
  // call, and expected is the text of its outcome.
  struct Case {
    std::string name;
    std::function<void(MemorySecretStore&, const SecretItemKey&)> arrange;
    std::function<void(const DeviceKeyStore&, const halcyra::Uuid&)> act;
    std::string expected;
  };
  const auto stored = [](MemorySecretStore& s, const SecretItemKey& key) { s.insertDirectly(key, keyBytes(7)); };
  // Makes the next call of one operation answer with the given status. The key is planted by
  // default, so a failure can't be mistaken for a missing item. The rows for create pass false: a
  // key found by the first load would end the call before it reached add.
  const auto fail = [](Op op, KeychainStatus status, bool withKey = true) {
    return [=](MemorySecretStore& s, const SecretItemKey& key) {
      if (withKey) s.insertDirectly(key, keyBytes(7));
      s.failNext(op, status);
    };
  };
  // A missing item is an empty optional here, not an error, so it is turned into an exception that
  // reads "other: none" and can't be confused with a key that was found.
  const auto load = [](const DeviceKeyStore& s, const halcyra::Uuid& d) {
    const auto key = s.privateKey(d);
    if (!key) throw std::runtime_error("none");
  };
  const auto loadIdentity = [](const DeviceKeyStore& s, const halcyra::Uuid& d) { s.identity(d, false); };
  const auto createIdentity = [](const DeviceKeyStore& s, const halcyra::Uuid& d) { s.identity(d, true); };
  const auto remove = [](const DeviceKeyStore& s, const halcyra::Uuid& d) { s.deleteKey(d); };
  const auto exportReference = [](const DeviceKeyStore& s, const halcyra::Uuid& d) { s.exportPersistentReference(d); };

  // Load, create and delete pass an unaccepted status on as a KeychainFailure, while export
  // answers keyUnavailable for each of its failures. In "duplicate but still missing" the load
  // finds nothing, add reports a duplicate, and no item is there to be returned, so the result is
  // keyUnavailable and not a key that was never stored. The 31- and 33-byte rows sit on either
  // side of the one accepted length.
  const Case cases[] = {
      {"load: found", stored, load, "ok"},
      {"load: not found is none", {}, load, "other: none"},
      {"load: locked", fail(Op::copyValue, interactionNotAllowed), load, keychainFailure(-25308)},
      {"load: not available", fail(Op::copyValue, notAvailable), load, keychainFailure(-25291)},
      {"load: bad parameter", fail(Op::copyValue, badParameter), load, keychainFailure(-50)},
      {"load: 31 bytes", [](MemorySecretStore& s, const SecretItemKey& k) { s.insertDirectly(k, halcyra::Bytes(31, 7)); },
       load, tovelError(TovelError::keyUnavailable)},
      {"load: 33 bytes", [](MemorySecretStore& s, const SecretItemKey& k) { s.insertDirectly(k, halcyra::Bytes(33, 7)); },
       load, tovelError(TovelError::keyUnavailable)},
      {"identity: found", stored, loadIdentity, "ok"},
      {"identity: missing, no create", {}, loadIdentity, tovelError(TovelError::keyUnavailable)},
      {"identity: locked", fail(Op::copyValue, interactionNotAllowed), loadIdentity, keychainFailure(-25308)},
      {"create: added", {}, createIdentity, "ok"},
      {"create: duplicate but still missing", fail(Op::add, duplicateItem, false), createIdentity,
       tovelError(TovelError::keyUnavailable)},
      {"create: locked", fail(Op::add, interactionNotAllowed, false), createIdentity, keychainFailure(-25308)},
      {"create: not available", fail(Op::add, notAvailable, false), createIdentity, keychainFailure(-25291)},
      {"create: load fails first", fail(Op::copyValue, notAvailable, false), createIdentity, keychainFailure(-25291)},
      {"delete: removed", stored, remove, "ok"},
      {"delete: not found", {}, remove, "ok"},
      {"delete: locked", fail(Op::remove, interactionNotAllowed), remove, keychainFailure(-25308)},
      {"delete: bad parameter", fail(Op::remove, badParameter), remove, keychainFailure(-50)},
      {"export: found", stored, exportReference, "ok"},
      {"export: not found", {}, exportReference, tovelError(TovelError::keyUnavailable)},
      {"export: locked", fail(Op::copyPersistentReference, interactionNotAllowed), exportReference,
       tovelError(TovelError::keyUnavailable)},
      {"export: not available", fail(Op::copyPersistentReference, notAvailable), exportReference,
       tovelError(TovelError::keyUnavailable)},
  };
  for (const auto& c : cases) {
    // A fresh store for each row keeps items and pending failures from leaking into the next. It
    // has to come first, because shopStore() copies the pointer as it is at that moment.
    secrets = std::make_shared<MemorySecretStore>();
    if (c.arrange) c.arrange(*secrets, itemKey());
    const auto keyStore = shopStore();
    EXPECT_EQ(outcomeOf([&] { c.act(keyStore, deviceID); }), c.expected) << c.name;
  }
}

TEST_F(DeviceKeyStoreTest, ByReferenceEveryStatusAndEveryMismatchGivesItsResult) {
  struct Case {
    std::string name;
    // Returns the reference with which the row's store is then opened.
    std::function<halcyra::Bytes(MemorySecretStore&, const SecretItemKey&)> arrange;
    std::string expected;
  };
  // Plants an item and returns its reference. An empty service or account stands for the matching
  // one, so each mismatch row changes just one thing.
  const auto item = [](halcyra::Bytes value, std::string service = {}, std::string account = {}) {
    return [=](MemorySecretStore& s, const SecretItemKey& key) {
      const auto made = s.insertDirectly({service.empty() ? key.service : service, account.empty() ? key.account : account},
                                         value);
      return halcyra::toBytes(made.reference);
    };
  };
  // Plants a matching item first, so that the status is the only reason for the failure.
  const auto failing = [](KeychainStatus status) {
    return [=](MemorySecretStore& s, const SecretItemKey& key) {
      const auto made = s.insertDirectly(key, keyBytes(7));
      s.failNext(Op::copyByPersistentReference, status);
      return halcyra::toBytes(made.reference);
    };
  };
  // Two results differ from reading by service and account: a missing item is a KeychainFailure
  // with -25300 rather than none, and a 31-byte value gives wrongDevice rather than
  // keyUnavailable. The account is compared exactly, so the right identifier in lower case is
  // refused. The reference of 4097 bytes is one more than maximumReferenceSize.
  const Case cases[] = {
      {"this device's key", item(keyBytes(7)), "ok"},
      {"item gone", [](MemorySecretStore&, const SecretItemKey&) { return halcyra::toBytes("/memory/item/99"); },
       keychainFailure(-25300)},
      {"locked", failing(interactionNotAllowed), keychainFailure(-25308)},
      {"not available", failing(notAvailable), keychainFailure(-25291)},
      {"another service", item(keyBytes(7), "com.halcyra.tovel.device-key.v1"), tovelError(TovelError::wrongDevice)},
      {"another account", item(keyBytes(7), {}, numberedUuid(0xd0, 2).upperText()), tovelError(TovelError::wrongDevice)},
      {"account in lower case", item(keyBytes(7), {}, numberedUuid(0xd0, 1).lowerText()),
       tovelError(TovelError::wrongDevice)},
      {"31-byte value", item(halcyra::Bytes(31, 7)), tovelError(TovelError::wrongDevice)},
      {"empty reference", [](MemorySecretStore&, const SecretItemKey&) { return halcyra::Bytes{}; },
       tovelError(TovelError::keyUnavailable)},
      {"4097-byte reference", [](MemorySecretStore&, const SecretItemKey&) { return halcyra::Bytes(4097, '/'); },
       tovelError(TovelError::keyUnavailable)},
  };
  for (const auto& c : cases) {
    secrets = std::make_shared<MemorySecretStore>();
    const auto reference = c.arrange(*secrets, itemKey());
    const auto keyStore = referenceStore(reference);
    // Create must be false: with true, a store opened by reference refuses before it reads
    // anything, and each row would give keyUnavailable.
    EXPECT_EQ(outcomeOf([&] { keyStore.identity(deviceID, false); }), c.expected) << c.name;
  }
}

TEST_F(DeviceKeyStoreTest, AStoreOpenedByReferenceRefusesToChangeAnythingBeforeAsking) {
  const auto made = secrets->insertDirectly(itemKey(), keyBytes(7));
  const auto keyStore = referenceStore(halcyra::toBytes(made.reference));
  // The first call is refused although the key exists and nothing would need to be created: asking
  // for create is enough.
  const std::function<void()> refused[] = {
      [&] { keyStore.identity(deviceID, true); },
      [&] { keyStore.deleteKey(deviceID); },
      [&] { keyStore.exportPersistentReference(deviceID); },
  };
  for (const auto& operation : refused) EXPECT_EQ(outcomeOf(operation), tovelError(TovelError::keyUnavailable));
  // The same error could also come from a failed lookup, so the call count is what shows that the
  // refusal came first.
  EXPECT_EQ(allCalls(), 0u);
  EXPECT_EQ(secrets->items().size(), 1u);
}

TEST_F(DeviceKeyStoreTest, TheExportedReferenceOpensTheSameKey) {
  const auto created = shopStore().identity(deviceID, true);
  const auto reference = shopStore().exportPersistentReference(deviceID);
  const auto byReference = referenceStore(reference);
  EXPECT_EQ(byReference.identity(deviceID, false), created);
  // The reference still leads to an existing item, but its account names the first device, so
  // asking for another one gives wrongDevice.
  EXPECT_EQ(outcomeOf([&] { byReference.identity(numberedUuid(0xd0, 2), false); }), tovelError(TovelError::wrongDevice));
}

TEST_F(DeviceKeyStoreTest, ASecondCreateReturnsTheSameKeyAndAddsNothing) {
  const auto first = shopStore().identity(deviceID, true);
  const auto second = shopStore().identity(deviceID, true);
  EXPECT_EQ(first, second);
  // The second call finds the key on its load and never reaches add, so the count stays at one.
  EXPECT_EQ(secrets->calls(Op::add), 1u);
  ASSERT_EQ(secrets->items().size(), 1u);
  const auto item = secrets->items().front();
  EXPECT_EQ(item.label, "Halcyra Tovel device key");
  EXPECT_EQ(item.account, deviceID.upperText());
  // Deriving the public key from the stored bytes shows that the returned identity belongs to the
  // key that was saved, not to another one generated on the way.
  EXPECT_EQ(publicKeyOf(item.value), first.publicKey);
}

TEST_F(DeviceKeyStoreTest, AWriterThatStoresFirstWinsTheRace) {
  const auto theirs = keyBytes(0x42);
  // The hook runs after the load has found nothing and just before the add, which is the gap where
  // another writer can slip in. The add then meets a duplicate, and the key filled with 0x42 must
  // come back instead of the newly generated one.
  secrets->beforeNextAdd([&] { secrets->insertDirectly(itemKey(), theirs); });
  const auto identity = shopStore().identity(deviceID, true);
  EXPECT_EQ(identity.publicKey, publicKeyOf(theirs));
  EXPECT_EQ(secrets->items().size(), 1u);
}

TEST_F(DeviceKeyStoreTest, AmongSeveralMatchesEveryReaderTakesTheOldestAndDeleteRemovesThemAll) {
  // The last argument is the item's age mark, lower being older. The newest item goes in first, so
  // taking the first one inserted would return key 3. Key 1 and key 2 tie at 10, and the earlier
  // reference decides for key 1.
  secrets->insertDirectly(itemKey(), keyBytes(3), 20);
  const auto oldest = secrets->insertDirectly(itemKey(), keyBytes(1), 10);
  secrets->insertDirectly(itemKey(), keyBytes(2), 10);  // same age, later reference
  EXPECT_EQ(shopStore().identity(deviceID, true).publicKey, publicKeyOf(keyBytes(1)));
  // Export must choose the same item as identity, or the tunnel provider would open a different
  // key from the one this side uses.
  EXPECT_EQ(halcyra::toString(shopStore().exportPersistentReference(deviceID)), oldest.reference);
  // If delete removed just the oldest item, the next one would surface as the device's key, so all
  // three must go.
  shopStore().deleteKey(deviceID);
  EXPECT_TRUE(secrets->items().empty());
}

TEST_F(DeviceKeyStoreTest, DeletingTwiceSucceeds) {
  shopStore().identity(deviceID, true);
  EXPECT_NO_THROW(shopStore().deleteKey(deviceID));
  EXPECT_NO_THROW(shopStore().deleteKey(deviceID));
  EXPECT_FALSE(shopStore().privateKey(deviceID).has_value());
}

TEST_F(DeviceKeyStoreTest, TwoShopsWithOneDeviceIdentifierUseSeparateItems) {
  const auto other = store(numberedUuid(0x51, 2));
  const auto mine = shopStore().identity(deviceID, true);
  // The first shop's key already exists under the same account, so keyUnavailable shows that the
  // service name keeps the two apart.
  EXPECT_EQ(outcomeOf([&] { other.identity(deviceID, false); }), tovelError(TovelError::keyUnavailable));
  const auto theirs = other.identity(deviceID, true);
  EXPECT_NE(mine.publicKey, theirs.publicKey);
  EXPECT_NE(shopStore().service(), other.service());
  other.deleteKey(deviceID);
  // Deleting the other shop's key must leave this one as it was.
  EXPECT_EQ(shopStore().identity(deviceID, false), mine);
}

TEST_F(DeviceKeyStoreTest, LentKeyIsTheStoredKeyAndTheBodysErrorPassesThrough) {
  secrets->insertDirectly(itemKey(), keyBytes(9));
  // The body copies the bytes out because the lent ones are wiped as soon as it returns.
  const auto seen = shopStore().withPrivateKey(deviceID, [](halcyra::ByteSpan key) { return halcyra::Bytes(key.begin(), key.end()); });
  EXPECT_EQ(seen, keyBytes(9));
  // A logic_error is not a TovelError, so catching it here shows that the body's exception is
  // neither swallowed nor translated.
  EXPECT_THROW(shopStore().withPrivateKey(deviceID, [](halcyra::ByteSpan) -> int { throw std::logic_error("body"); }),
               std::logic_error);
  EXPECT_EQ(outcomeOf([&] { shopStore().withPrivateKey(numberedUuid(0xd0, 9), [](halcyra::ByteSpan) {}); }),
            tovelError(TovelError::keyUnavailable));
}

// Calls lendKey directly, with a key that the test owns, because withPrivateKey keeps its key in a
// local that can't be inspected afterwards.
TEST(KeyLoanTest, TheLentBytesAreZeroAfterTheBodyReturnsOrThrows) {
  for (const bool throws : {false, true}) {
    halcyra::SecretBytes key(halcyra::ByteSpan(keyBytes(0xab)));
    bool sawKey = false;
    try {
      lendKey(key, [&](halcyra::ByteSpan lent) {
        // Checked inside the loan: without it, a key that was already zero would pass the check at
        // the end.
        sawKey = lent.size() == 32 && lent[0] == 0xab && lent[31] == 0xab;
        if (throws) throw std::runtime_error("body failed");
      });
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(throws);
    }
    EXPECT_TRUE(sawKey);
    // The wipe overwrites the bytes in place and keeps the length. An emptied buffer would say
    // nothing about what became of the old bytes.
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(halcyra::Bytes(key.bytes().begin(), key.bytes().end()), halcyra::Bytes(32, 0)) << "throws " << throws;
  }
}

// Removes one obstacle at a time: first a store without a shop, then a shop without a key, then
// both in place, so that the challenge is finally judged.
TEST_F(DeviceKeyStoreTest, ProofChecksTheShopFirstThenTheKeyThenTheChallenge) {
  // A challenge for another site and another device: had it been looked at, it would
  // have given wrongShop.
  const EnrollmentChallenge challenge{numberedUuid(0x51, 7), numberedUuid(0xee, 1), numberedUuid(0xef, 1),
                                      numberedUuid(0xd0, 7),  publicKeyOf(keyBytes(5)), std::string(64, 'a'),
                                      1060};
  const auto host = publicKeyOf(keyBytes(6));

  EXPECT_EQ(outcomeOf([&] { store(std::nullopt).proof(deviceID, host, challenge, 1000); }),
            tovelError(TovelError::wrongShop));
  // The first and last refusals are both wrongShop. No calls to the secret store proves that this
  // one came from the unbound store and not from the challenge.
  EXPECT_EQ(allCalls(), 0u);
  EXPECT_EQ(outcomeOf([&] { shopStore().proof(deviceID, host, challenge, 1000); }),
            tovelError(TovelError::keyUnavailable));
  shopStore().identity(deviceID, true);
  // With a key present the challenge is reached, and its foreign site gives wrongShop. It expires
  // at 1060 and the time is 1000, so expiry is not the cause.
  EXPECT_EQ(outcomeOf([&] { shopStore().proof(deviceID, host, challenge, 1000); }), tovelError(TovelError::wrongShop));
}

// Holds a paired shop, a profile made from it and a settable clock. The order of the members
// matters: the profile is initialized from the pairing, which must therefore be declared before
// it.
class SealStartKeyTest : public ::testing::Test {
 protected:
  testsupport::TestPairing pairing;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::int64_t now = testsupport::TestPairing::now;
  TunnelProfile profile = TunnelProfile::make(pairing.approvedSite(), pairing.shop.envelope(), numberedUuid(0xa7, 1),
                                              std::nullopt, testsupport::TestPairing::now);
  halcyra::Bytes offer = halcyra::toBytes("{\"version\":1}");
  // Copies of what the seal was given, since the lent key is wiped once the seal returns.
  halcyra::Bytes sealedKey, sealedOffer;

  // Stands in for the real seal: it records the key and the offer, checks that the profile is the
  // fixture's by its binding, and returns a fixed envelope that the test can recognize. It
  // captures the fixture, so it must not outlive it.
  StartKeySeal recordingSeal() {
    return [this](halcyra::ByteSpan key, const TunnelProfile& sealed, halcyra::ByteSpan offerBytes) {
      sealedKey.assign(key.begin(), key.end());
      sealedOffer.assign(offerBytes.begin(), offerBytes.end());
      EXPECT_EQ(sealed.binding(), profile.binding());
      return halcyra::toBytes("envelope");
    };
  }
  // The clock reads the member at the time of the call, so a change to now also reaches stores
  // that were built earlier.
  DeviceKeyStore store(std::optional<halcyra::Uuid> site, StartKeySeal seal) {
    return DeviceKeyStore({secrets, std::move(seal), [this] { return now; }}, std::nullopt, site);
  }
  // Writes to whichever secret store is current, so a test that replaces the store must do that
  // first. The store built here, with an empty seal, serves just to supply the service name.
  void storeDeviceKey(std::uint8_t fill) {
    secrets->insertDirectly({store(pairing.shop.siteID, {}).service(), pairing.deviceID.upperText()}, keyBytes(fill));
  }
};

TEST_F(SealStartKeyTest, HandsTheStoredKeyTheProfileAndTheOfferToTheSealAndReturnsItsEnvelope) {
  storeDeviceKey(0x33);
  EXPECT_EQ(store(pairing.shop.siteID, recordingSeal()).sealStartKey(profile, offer), halcyra::toBytes("envelope"));
  EXPECT_EQ(sealedKey, keyBytes(0x33));
  EXPECT_EQ(sealedOffer, offer);
}

TEST_F(SealStartKeyTest, RefusesInThePartsOrder) {
  struct Case {
    std::string name;
    std::optional<halcyra::Uuid> site;
    bool withKey;
    std::int64_t at;
    StartKeySeal seal;
    std::string expected;
    // Whether the key may have been read by the time of the refusal. A wrong shop or an invalid
    // profile must be noticed before that.
    bool storeAsked;
  };
  const auto throwing = [](halcyra::ByteSpan, const TunnelProfile&, halcyra::ByteSpan) -> halcyra::Bytes {
    throw TovelError(TovelError::wrongDevice);
  };
  const auto start = testsupport::TestPairing::now;
  // Whatever the profile's own validation throws at that time passes through.
  const auto validationAt = [this](std::int64_t at) { return outcomeOf([&] { profile.validate(at); }); };
  // Makes sure that this time really is refused. Otherwise the row that uses it would expect "ok"
  // and test nothing.
  ASSERT_NE(validationAt(start - 100), "ok");
  // The first three rows have a key in place, so the missing reads come from the order of the
  // checks and not from an empty store. An unset seal is noticed only after the key was read, and
  // an error thrown by the seal passes through unchanged.
  const Case cases[] = {
      {"no site", std::nullopt, true, start, recordingSeal(), tovelError(TovelError::wrongShop), false},
      {"another shop", numberedUuid(0x51, 9), true, start, recordingSeal(), tovelError(TovelError::wrongShop), false},
      {"profile not valid now (issued ahead of the clock)", pairing.shop.siteID, true, start - 100, recordingSeal(),
       validationAt(start - 100), false},
      {"no key", pairing.shop.siteID, false, start, recordingSeal(), tovelError(TovelError::keyUnavailable), true},
      {"seal refuses", pairing.shop.siteID, true, start, throwing, tovelError(TovelError::wrongDevice), true},
      {"seal not wired", pairing.shop.siteID, true, start, {}, tovelError(TovelError::keyUnavailable), true},
  };
  for (const auto& c : cases) {
    secrets = std::make_shared<MemorySecretStore>();
    if (c.withKey) storeDeviceKey(0x33);
    now = c.at;
    const auto keyStore = store(c.site, c.seal);
    EXPECT_EQ(outcomeOf([&] { keyStore.sealStartKey(profile, offer); }), c.expected) << c.name;
    // Reading the key is the copyValue operation, so one such call or more means that the refusal
    // came after the shop and profile checks.
    EXPECT_EQ(secrets->calls(Op::copyValue) > 0, c.storeAsked) << c.name;
  }
}

// The short text and the stream output carry just the status, while the localized sentence is a
// separate, longer one, so the two can't be swapped.
TEST(KeychainFailureTest, HasItsTextCodeDomainAndSentence) {
  const KeychainFailure failure(-25308);
  EXPECT_STREQ(failure.what(), "Keychain OSStatus -25308");
  EXPECT_EQ(failure.code(), -25308);
  EXPECT_EQ(failure.domain(), "com.halcyra.tovel.keychain");
  EXPECT_EQ(failure.localizedDescription(),
            "The VPN component could not access this computer's shop key (secret store -25308).");
  std::ostringstream printed;
  printed << failure;
  EXPECT_EQ(printed.str(), "Keychain OSStatus -25308");
}

TEST_F(DeviceKeyStoreTest, PrintingAnIdentityOrAFailureShowsNoKey) {
  const auto privateKey = keyBytes(0x5a);
  secrets->insertDirectly(itemKey(), privateKey);
  const auto identity = shopStore().identity(deviceID, false);
  std::ostringstream printed;
  // The identity and the failure go into one text, so a single search covers both printers.
  printed << identity << ' ' << KeychainFailure(-25300);
  const auto text = printed.str();
  EXPECT_EQ(identity.description(), "DeviceIdentity(" + deviceID.upperText() + ", privateKey: <Keychain>)");
  // Looks for the private and the public key, each in base64 and in lower-case hex. The public key
  // is not secret, yet it is kept out of the printed text too; the device identifier is meant to
  // appear.
  for (const auto& secretForm : {identity.publicKey.base64(), halcyra::base64Encode(privateKey),
                                 halcyra::lowerHex(privateKey), halcyra::lowerHex(identity.publicKey.rawBytes())}) {
    EXPECT_EQ(text.find(secretForm), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tovel
