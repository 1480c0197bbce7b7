/*
 * Exercises adding a shop from the file picker to the saved registration, against fake windows,
 * secrets and defaults. The usual path is to write a file, let choose() pick it, set the
 * fingerprint and call saveShop, then compare the ledger, the stored keys and the sheet's state.
 * Refused saves must leave the sheet open and the ledger unchanged, and accepted ones must close
 * it. The clock stands at the test invitation's own time unless a test moves it.
 */
#include <algorithm>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/KeyStore/KeychainStatus.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using testsupport::ModelHarness;
using testsupport::TestRemoteInvitation;
using testsupport::TestShop;
using testsupport::TestSigner;

bool logged(const testsupport::EventLog& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// "ab:cd:..." in upper case, as an administrator might read it out.
std::string colonPairs(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) out += ':';
    out += hex.substr(i, 2);
  }
  // The lambda takes an unsigned char because std::toupper is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

class AddShopTest : public ::testing::Test {
 protected:
  // Set before the model exists; the remote invitation test switches the signed build back on
  // before it starts its model.
  AddShopTest() {
    harness.tunnel->signedBuild = false;
    harness.clock.setWall(std::chrono::seconds(TestRemoteInvitation::now));
  }

  // Settled because chooseSetupFile returns at once while the model is busy or has active work,
  // and choose() would then do nothing.
  std::shared_ptr<ShopAppModel> start() {
    auto model = harness.start();
    harness.settle();
    return model;
  }

  // The stream is a temporary, so the file is flushed and closed before its path is returned.
  std::filesystem::path writeFile(const std::string& name, const nlohmann::json& value) {
    const auto path = harness.directory.path() / name;
    std::ofstream(path, std::ios::binary) << value.dump();
    return path;
  }

  // The fake panel's answer must be in place before the action asks for it; settling then lets the
  // spawned choice run to its end.
  void choose(ShopAppModel& model, const std::filesystem::path& path) {
    harness.ui->chosenFile = path;
    model.chooseSetupFile();
    harness.settle();
  }

  // Opens a separate key store over the same secrets, so it sees what was really stored and not
  // what the model holds in memory.
  bool hasKey(const Uuid& siteID, const Uuid& deviceID) {
    DeviceKeyStore::Services services;
    services.secrets = harness.secrets;
    return DeviceKeyStore(services, std::nullopt, siteID).privateKey(deviceID).has_value();
  }

  ModelHarness harness;
  TestShop shop;
};

TEST_F(AddShopTest, TheTypedFingerprintMayCarrySpacesColonsAndUpperCaseButNothingElse) {
  const std::string hex = shop.signer.fingerprint();
  // Only spaces and colons are dropped and letters lowered. The tab and the line break therefore
  // stay and spoil the match, and the last case is one digit short.
  const struct {
    std::string typed;
    bool accepted;
  } cases[] = {
      {hex, true},
      {colonPairs(hex), true},
      {" " + hex.substr(0, 10) + " " + hex.substr(10) + " ", true},
      {hex.substr(0, 10) + "\t" + hex.substr(10), false},
      {hex + "\n", false},
      {"", false},
      {hex.substr(1), false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.typed);
    // Each case gets its own harness, so a shop registered by an accepted case cannot turn the
    // next one into an update of a known shop.
    ModelHarness h;
    h.tunnel->signedBuild = false;
    auto model = h.start();
    const auto path = h.directory.path() / "shop.zqshop";
    std::ofstream(path, std::ios::binary) << shop.envelope().toJson().dump();
    h.ui->chosenFile = path;
    model->chooseSetupFile();
    h.settle();
    ASSERT_TRUE(model->showSetup());
    model->setFingerprint(testCase.typed);
    model->saveShop();
    if (testCase.accepted) {
      EXPECT_FALSE(model->error());
      EXPECT_FALSE(model->showSetup());
      EXPECT_EQ(model->selected(), shop.siteID);
      EXPECT_TRUE(model->ledger().registrations.contains(shop.siteID));
      EXPECT_EQ(model->notice(), std::string(texts::shopSaved));
    } else {
      EXPECT_EQ(model->error(), std::string(texts::untrustedSite));
      EXPECT_TRUE(model->showSetup()) << "the sheet stays open to correct the fingerprint";
      EXPECT_TRUE(model->pendingSetup());
      EXPECT_TRUE(model->ledger().registrations.empty());
    }
  }
}

TEST_F(AddShopTest, ChoosingOpensTheSheetWithTheThreeFileKindsAndCancelDropsIt) {
  auto model = start();
  // Stands for text typed for an earlier file; choosing a new one must empty it.
  model->setFingerprint("left over");
  choose(*model, writeFile("shop.zqshop", shop.envelope().toJson()));
  ASSERT_EQ(harness.ui->panels.size(), 1u);
  std::vector<std::string> patterns;
  for (const auto& filter : harness.ui->panels[0].filters) patterns.insert(patterns.end(), filter.patterns.begin(), filter.patterns.end());
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.json", "*.zqshop", "*.zqinvite"}));
  EXPECT_TRUE(model->showSetup());
  EXPECT_EQ(model->pendingSetup(), shop.envelope());
  EXPECT_EQ(model->fingerprint(), "");

  model->cancelSetup();
  EXPECT_FALSE(model->showSetup());
  EXPECT_FALSE(model->pendingSetup());
  // With nothing pending, saveShop returns before it looks at the fingerprint.
  model->saveShop();
  EXPECT_TRUE(model->ledger().registrations.empty());
}

TEST_F(AddShopTest, AFileThatCannotBeReadOrDecodedOpensNoSheet) {
  auto model = start();
  // This pipe has no writer, so a blocking open would hang the test. The non-blocking one
  // succeeds, and the file is then refused because it is not a regular file.
  const auto fifo = harness.directory.path() / "pipe.zqshop";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  choose(*model, fifo);
  EXPECT_FALSE(model->showSetup());
  EXPECT_TRUE(model->error());

  // Valid JSON, but its "kind" is a number, so telling the file's type already fails.
  choose(*model, writeFile("bad.json", nlohmann::json{{"kind", 7}}));
  EXPECT_FALSE(model->showSetup());
  EXPECT_TRUE(model->error());
}

TEST_F(AddShopTest, ANewShopKeepsItsDeviceIdentifierAcrossAFailedAndASuccessfulSave) {
  auto model = start();
  choose(*model, writeFile("shop.zqshop", shop.envelope().toJson()));
  model->setFingerprint(shop.signer.fingerprint());
  // The failure hits the storing of the key, which comes after the identifier was written to the
  // defaults and before the shop is registered.
  harness.secrets->failNext(MemorySecretStore::Operation::add, keychainStatus::interactionNotAllowed);
  model->saveShop();
  ASSERT_TRUE(model->error());
  EXPECT_TRUE(model->showSetup());
  const auto stored = harness.defaults->string(UserDefaults::shopDeviceKey(shop.siteID));
  ASSERT_TRUE(stored);
  const auto deviceID = Uuid::parse(*stored);
  ASSERT_TRUE(deviceID);
  EXPECT_EQ(*stored, deviceID->upperText());

  // Nothing is chosen or typed again: the failed save kept the envelope and the fingerprint, and
  // this one must take up the stored identifier.
  model->saveShop();
  EXPECT_FALSE(model->error());
  const auto& registration = model->ledger().registrations.at(shop.siteID);
  EXPECT_EQ(registration.deviceID, *deviceID);
  EXPECT_TRUE(hasKey(shop.siteID, *deviceID));
}

// The entry is refused before a key is asked for, so the secret store must stay empty as well as
// the ledger. Replacing the entry silently would hide the damage.
TEST_F(AddShopTest, AMalformedDeviceIdentifierEntryStoresNothing) {
  harness.defaults->set(UserDefaults::shopDeviceKey(shop.siteID), "not a uuid");
  auto model = start();
  choose(*model, writeFile("shop.zqshop", shop.envelope().toJson()));
  model->setFingerprint(shop.signer.fingerprint());
  model->saveShop();
  EXPECT_TRUE(model->error());
  EXPECT_TRUE(model->showSetup());
  EXPECT_TRUE(model->ledger().registrations.empty());
  EXPECT_TRUE(harness.secrets->items().empty());
}

TEST_F(AddShopTest, AKnownShopIsUpdatedUnderItsOwnKeyAndRefusedUnderAnother) {
  const testsupport::TestPairing pairing;
  harness.store().register_(pairing.registration());
  auto model = start();
  const auto before = model->ledger().registrations.at(pairing.shop.siteID);

  // Same site identifier and host key but another signer. The file verifies under its own
  // fingerprint, so only the comparison with the registered trust can refuse it.
  const TestShop impostor{TestSigner(9), pairing.shop.siteID, pairing.shop.hostPublicKey};
  choose(*model, writeFile("other.zqshop", impostor.envelope().toJson()));
  model->setFingerprint(impostor.signer.fingerprint());
  model->saveShop();
  EXPECT_EQ(model->error(), std::string(texts::untrustedSite));
  EXPECT_EQ(model->ledger().registrations.at(pairing.shop.siteID), before);

  // Only the name differs and the signer is the same, so the save counts as an update.
  auto renamed = pairing.shop.bootstrap();
  renamed.name = "Renamed shop";
  choose(*model, writeFile("same.zqshop", pairing.shop.envelope(renamed).toJson()));
  model->setFingerprint(pairing.shop.signer.fingerprint());
  model->saveShop();
  EXPECT_FALSE(model->error());
  const auto& after = model->ledger().registrations.at(pairing.shop.siteID);
  EXPECT_EQ(after.deviceID, before.deviceID);
  EXPECT_EQ(after.devicePublicKey, before.devicePublicKey);
  EXPECT_EQ(after.bootstrap, pairing.shop.envelope(renamed));
  EXPECT_EQ(model->notice(), std::string(texts::shopSaved));
  // The shop was put straight into the store, so an entry here would mean the update had wrongly
  // asked for a new device identifier.
  EXPECT_FALSE(harness.defaults->string(UserDefaults::shopDeviceKey(pairing.shop.siteID)));
}

TEST_F(AddShopTest, ARemoteInvitationRegistersTheShopAndStartsItsRemoteSetupWithoutTheNotice) {
  harness.tunnel->signedBuild = true;
  const TestRemoteInvitation invitation;
  auto model = start();
  choose(*model, writeFile("invite.zqinvite", invitation.fileJson()));
  ASSERT_TRUE(model->showSetup());
  model->setFingerprint(invitation.fingerprint());
  model->saveShop();
  // The remote setup starts after saveShop has returned, so the loop runs until the session is
  // there and the model is idle.
  harness.runUntil([&] { return model->remote() != nullptr && !model->busy(); });

  const auto siteID = invitation.shop().siteID;
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->notice());
  EXPECT_FALSE(model->showSetup());
  EXPECT_EQ(model->selected(), siteID);
  ASSERT_TRUE(model->ledger().registrations.contains(siteID));
  EXPECT_TRUE(logged(*harness.log, "remote.storeCapability"));
  // A fresh storage object on the same root reads the record as saved, independently of the model.
  const auto record = RemoteEnrollmentStorage(harness.root()).load(siteID);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->invitationID, invitation.invitationID);
  // The record ties two identities together: the employee's is the shop's registered device, and
  // the setup's has its own identifier, kept in the defaults under the invitation.
  EXPECT_EQ(record->employeeIdentity.id, model->ledger().registrations.at(siteID).deviceID);
  EXPECT_EQ(harness.defaults->string(UserDefaults::setupDeviceKey(invitation.invitationID)),
            record->setupIdentity.id.upperText());
  EXPECT_TRUE(hasKey(siteID, record->setupIdentity.id));
  EXPECT_EQ(model->remote()->registration(), *record);
}

TEST_F(AddShopTest, AnExpiredRemoteInvitationIsRefusedAndNothingIsStored) {
  const TestRemoteInvitation invitation;
  // One day past the invitation's time. The file still opens the sheet, since expiry is checked on
  // saving, and that check comes before the shop is registered.
  harness.clock.setWall(std::chrono::seconds(TestRemoteInvitation::now + 24 * 3600));
  auto model = start();
  choose(*model, writeFile("invite.zqinvite", invitation.fileJson()));
  model->setFingerprint(invitation.fingerprint());
  model->saveShop();
  EXPECT_TRUE(model->error());
  EXPECT_TRUE(model->showSetup());
  EXPECT_TRUE(model->ledger().registrations.empty());
}

}  // namespace
}  // namespace tovel
