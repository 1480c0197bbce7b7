/*
 * Drives access requests and the import of signed approvals on a ShopAppModel whose shop client,
 * tunnel, clock and panels come from the harness. A test sets what the shop will answer, calls
 * start() to build the model, then request(), and runs the loop until the model is no longer busy.
 * Gates hold an answer back so that something else can happen meanwhile. The fixture's fields are
 * read when a client is made, so they must be set before the request. The tables of access
 * requests close each case with endCase(), which forgets the shop and makes a new pairing.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ErrorSentences.h"
#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/Outcome.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using testsupport::ModelHarness;
using testsupport::Outcome;
using testsupport::TestPairing;

std::string sentence(const std::exception& error) { return errorSentence(error); }

// What the shop reports of a pairing's device: its signed invitation and, when given,
// the decision of that revision.
ShopDeviceStatus deviceStatus(const TestPairing& pairing, const std::string& word,
                              std::optional<DeviceAuthorization> decided = std::nullopt, std::int64_t revision = 1) {
  // The fields are filled by position, so their order must stay that of ShopDeviceStatus. The word
  // is independent of the decision: a status can say "approved" and still carry no signed
  // decision.
  ShopDeviceStatus status{pairing.deviceID,
                          pairing.memberID,
                          pairing.devicePublicKey.base64(),
                          word,
                          revision,
                          pairing.sign(pairing.invitation()),
                          std::nullopt};
  // Signed for the same revision that the status reports.
  if (decided) status.decision = pairing.sign(pairing.decision(revision, *decided));
  return status;
}

// Without a decision the key is left out altogether, not written as null.
nlohmann::json toJson(const ShopDeviceStatus& status) {
  nlohmann::json value = {{"id", status.id.lowerText()},
                          {"memberID", status.memberID.lowerText()},
                          {"publicKey", status.publicKey},
                          {"status", status.status},
                          {"revision", status.revision},
                          {"invitation", status.invitation.toJson()}};
  if (status.decision) value["decision"] = status.decision->toJson();
  return value;
}

// Two shops registered from their setup files, the first in name order selected, on a
// wall clock inside the documents' ten minutes. Start-up starts nothing; it is then
// marked finished, so access may be requested.
class AccessRequestTest : public ::testing::Test {
 protected:
  AccessRequestTest() {
    harness.clock.setWall(std::chrono::seconds(TestPairing::now + 5));
    harness.tunnel->signedBuild = false;
    harness.store().register_(other.registration());
    // The callback runs when a client is made and reads the fields at that moment. The script
    // comes last, so it can override these answers or hold a gate.
    harness.shopClients->configure = [this](testsupport::FakeShopClient& client) {
      client.account.id = shop.memberID;
      client.account.email = "robin@example.com";
      client.deviceList = listed;
      client.enrolled = enrolled;
      if (script) script(client);
    };
  }

  // The shop registered, or paired in that state, unless the ledger has it already.
  void start(std::optional<DeviceAuthorization> paired = std::nullopt) {
    if (!harness.store().load().registrations.contains(shop.shop.siteID)) {
      if (paired) {
        harness.pair(shop, *paired);
      } else {
        harness.store().register_(shop.registration());
      }
    }
    auto services = harness.services();
    // The lambda reads the field when the name is asked for, not when the services are put
    // together.
    services.computerName = [this] { return computer; };
    model = ShopAppModel::create(false, harness.root(), std::nullopt, std::move(services));
    ShopAppModelTesting::setStartupReady(*model, true);
    ShopAppModelTesting::setSelected(*model, shop.shop.siteID);
    harness.settle();
  }
  // Ends a case of a table: the next one starts from the other shop alone.
  void endCase() {
    // The model goes first, so it is no longer there to use the ledger when the shop is forgotten.
    model.reset();
    harness.settle();
    harness.store().forget(shop.shop.siteID);
    // A ledger takes an invitation once, even after its shop was forgotten.
    shop = TestPairing(static_cast<std::uint16_t>(++casesRun + 10));
    // The old status was signed for the former pairing, so it has to be rebuilt once the shop
    // changes. The new pairing has number 11 after the first case and 12 after the second, clear
    // of the 1 and 2 used at the start.
    enrolled = deviceStatus(shop, "pending");
  }

  // The password is typed anew for each request, because requestDeviceAccess empties the field.
  void request() {
    model->setEmail("robin@example.com");
    model->setPassword("correct horse");
    model->requestDeviceAccess();
  }

  // With too few clients made, at() throws, so a wrong index fails the test instead of reading
  // past the end.
  testsupport::FakeShopClient& client(std::size_t index = 0) { return *harness.shopClients->made.at(index); }
  std::optional<PairedSite> site() const {
    const auto found = model->ledger().sites.find(shop.shop.siteID);
    if (found == model->ledger().sites.end()) return std::nullopt;
    return found->second;
  }

  ModelHarness harness;
  // Names sort the first one first.
  TestPairing shop{1};
  TestPairing other{2};
  std::vector<ShopDeviceStatus> listed;
  // Initialised from the shop's pairing, which must therefore stay declared above it.
  ShopDeviceStatus enrolled = deviceStatus(shop, "pending");
  std::function<void(testsupport::FakeShopClient&)> script;
  std::optional<std::string> computer = std::string("Robin\u2019s ThinkPad");
  std::shared_ptr<ShopAppModel> model;
  int casesRun = 0;
};

TEST_F(AccessRequestTest, AMissingDeviceIsEnrolledUnderTheComputersNameAndRecordedAsPending) {
  struct Case {
    std::string what;
    std::optional<std::string> computer;
    std::string enrolledAs;
  };
  const std::vector<Case> cases = {
      {"the name the person gave the computer", std::string("Robin\u2019s ThinkPad"), "Robin\u2019s ThinkPad"},
      {"no name at all", std::nullopt, "Linux"},
      {"an empty name", std::string(), "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, client() would still give the first case's client, since its index defaults to
    // 0.
    harness.shopClients->made.clear();
    computer = c.computer;
    // This computer's identifier under another key, and another device: neither is it.
    enrolled = deviceStatus(shop, "pending");
    // If the identifier alone were compared, this approved entry would be taken for this computer:
    // nothing would be enrolled and the notice would be approvalRefreshed.
    auto sameIdOtherKey = deviceStatus(shop, "approved", DeviceAuthorization::approved);
    sameIdOtherKey.publicKey = other.devicePublicKey.base64();
    listed = {sameIdOtherKey, deviceStatus(other, "approved")};
    start();

    request();
    // Read before the loop runs: the field is emptied in requestDeviceAccess itself, not later in
    // the task.
    EXPECT_EQ(model->password(), "") << "cleared before anything is sent";
    EXPECT_TRUE(model->busy());
    harness.runUntil([&] { return !model->busy(); });

    EXPECT_EQ(client().signInEmails, std::vector<std::string>{"robin@example.com"});
    EXPECT_EQ(client().signInPasswords, std::vector<std::string>{"correct horse"});
    EXPECT_EQ(client().enrolledNames, std::vector<std::string>{c.enrolledAs});
    EXPECT_EQ(model->notice(), std::string(texts::requestSent));
    EXPECT_FALSE(model->error());
    ASSERT_TRUE(site());
    EXPECT_EQ(site()->authorization, DeviceAuthorization::pendingApproval);
    EXPECT_EQ(site()->memberID, shop.memberID);
    EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
    EXPECT_TRUE(ShopAppModelTesting::hasClient(*model)) << "the request's client is kept";
    EXPECT_FALSE(client().invalidated);
    endCase();
  }
}

TEST_F(AccessRequestTest, AListedDecidedDeviceRefreshesTheApprovalAndTheSameDecisionTwiceChangesNothing) {
  // The other device stands first, so the search has to go past it. The ledger starts at
  // pendingApproval: the first round applies the decision, and the second finds it already held.
  listed = {deviceStatus(other, "approved"), deviceStatus(shop, "approved", DeviceAuthorization::approved)};
  start(DeviceAuthorization::pendingApproval);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    request();
    harness.runUntil([&] { return !model->busy(); });
    EXPECT_FALSE(model->error());
    EXPECT_EQ(model->notice(), std::string(texts::approvalRefreshed));
    // A round makes one client, so the round's number is also the client's index.
    EXPECT_TRUE(client(round).enrolledNames.empty());
    ASSERT_TRUE(site());
    EXPECT_EQ(site()->authorization, DeviceAuthorization::approved);
    EXPECT_EQ(site()->decisionRevision, 1);
  }
  // The older client goes when the newer request begins.
  EXPECT_TRUE(client(0).invalidated);
  EXPECT_FALSE(client(1).invalidated);
}

TEST_F(AccessRequestTest, FailuresShowTheirSentenceAndLeaveTheLedgerAlone) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string shown;
  };
  const auto refusal = ShopHTTPError::rejected("That password is not right.");
  // The entries change the fixture when arrange runs, not while the table is built. For the
  // expired invitation the clock goes an hour past the documents' time, well beyond their ten
  // minutes.
  const std::vector<Case> cases = {
      {"the shop refuses the sign-in",
       [&] { script = [&](auto& c) { c.signInFailures.push_back(std::make_exception_ptr(refusal)); }; },
       sentence(refusal)},
      {"the device list fails",
       [&] {
         script = [](auto& c) { c.devicesFailures.push_back(std::make_exception_ptr(ShopHTTPError::unavailable())); };
       },
       sentence(ShopHTTPError::unavailable())},
      {"the enrolled device belongs to another member",
       [&] { enrolled.memberID = other.memberID; }, sentence(TovelError(TovelError::wrongMember))},
      {"the enrolled device is another one",
       [&] { enrolled = deviceStatus(other, "pending"); }, sentence(TovelError(TovelError::wrongMember))},
      {"the invitation has run out",
       [&] { harness.clock.setWall(std::chrono::seconds(TestPairing::now + 3600)); },
       sentence(TovelError(TovelError::expiredInvitation))},
      {"the shop's client cannot be made",
       [&] {
         harness.shopClients->failure = std::make_exception_ptr(TovelError(TovelError::invalidConfiguration));
       },
       sentence(TovelError(TovelError::invalidConfiguration))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Script, failure and clock are put back here, before arrange, because endCase() does not
    // touch them. The enrolled status needs no reset, as endCase() rebuilds it.
    script = nullptr;
    harness.shopClients->failure = nullptr;
    harness.clock.setWall(std::chrono::seconds(TestPairing::now + 5));
    c.arrange();
    start();
    // Taken after start(), so the shop's own registration does not count as a change.
    const auto before = harness.store().load();

    request();
    harness.runUntil([&] { return !model->busy(); });
    EXPECT_EQ(model->error(), c.shown);
    EXPECT_FALSE(model->notice());
    EXPECT_EQ(model->password(), "");
    EXPECT_EQ(harness.store().load(), before);
    endCase();
  }
}

TEST_F(AccessRequestTest, ASelectionChangeWhileTheShopAnswersEndsTheRequestWithoutTextsOrLedger) {
  struct Case {
    std::string what;
    std::function<testsupport::Gate&(testsupport::FakeShopClient&)> gate;
  };
  const std::vector<Case> cases = {
      {"during the sign-in", [](auto& c) -> testsupport::Gate& { return c.signInGate; }},
      {"during the enrollment", [](auto& c) -> testsupport::Gate& { return c.enrollGate; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = [&](auto& made) { c.gate(made).hold(); };
    start();
    model->setEmail("robin@example.com");
    model->setPassword("correct horse");
    model->requestDeviceAccess();
    // The list of clients is not cleared between cases: the first case waits for one client, the
    // second, with casesRun at 1, for two.
    harness.runUntil([&] { return harness.shopClients->made.size() == static_cast<std::size_t>(casesRun + 1); });
    auto& gate = c.gate(client(harness.shopClients->made.size() - 1));
    // Once the run waits at the gate, the change of selection is sure to fall inside that call.
    harness.runUntil([&] { return gate.waiting() == 1; });
    const auto before = harness.store().load();

    ShopAppModelTesting::setSelected(*model, other.shop.siteID);
    gate.release();
    harness.runUntil([&] { return !model->busy(); });
    EXPECT_FALSE(model->notice());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(harness.store().load(), before);
    EXPECT_FALSE(site());
    endCase();
  }
  // Ended after the sign-in: its client is let go before the device list is asked.
  EXPECT_TRUE(client(0).invalidated);
  EXPECT_EQ(client(0).signInEmails.size(), 1u);
  // Ended after the enrollment, the second request leaves its client in place: the check there
  // returns without invalidating it.
  EXPECT_FALSE(client(1).invalidated);
}

TEST_F(AccessRequestTest, AQuitWhileTheShopAnswersOwnsBusyAndTheTexts) {
  script = [](auto& c) { c.signInGate.hold(); };
  start();
  request();
  // The list is tested first, because client() would throw while there is no client yet.
  harness.runUntil([&] { return !harness.shopClients->made.empty() && client().signInGate.waiting() == 1; });

  // Holds the quit at its stop of the tunnel, so the sign-in can be answered while the quit is
  // still under way.
  harness.tunnel->disconnectGate.hold();
  Outcome quit;
  (void)co::spawn(harness.main.get(), testsupport::recordOutcome(model->prepareToTerminate(), quit));
  harness.runUntil([&] { return harness.tunnel->disconnectGate.waiting() == 1; });
  client().signInGate.release();
  harness.settle();
  EXPECT_TRUE(model->busy()) << "the quit still stops the tunnel";
  EXPECT_FALSE(model->notice());
  EXPECT_FALSE(site());

  harness.tunnel->disconnectGate.release();
  harness.runUntil([&] { return quit.finished; });
  // Busy ends with the quit, not with the request that returned before it.
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(site());
}

TEST_F(AccessRequestTest, ASecondRequestWhileOneRunsIsRefusedAndKeepsItsPassword) {
  script = [](auto& c) { c.signInGate.hold(); };
  start();
  request();
  harness.runUntil([&] { return !harness.shopClients->made.empty() && client().signInGate.waiting() == 1; });

  model->setPassword("typed again");
  model->requestDeviceAccess();
  harness.settle();
  // The guards return before the password is taken, so what was typed during the run is still
  // there.
  EXPECT_EQ(model->password(), "typed again");
  EXPECT_EQ(harness.shopClients->made.size(), 1u);

  client().signInGate.release();
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_EQ(model->notice(), std::string(texts::requestSent));
}

TEST_F(AccessRequestTest, NothingStartsWhileAccessMayNotBeRequested) {
  // A revoked pairing closes canRequestAccess(), so the very first guard returns and the password
  // below stays.
  start(DeviceAuthorization::revoked);
  ASSERT_FALSE(model->canRequestAccess());
  model->setPassword("correct horse");
  model->requestDeviceAccess();
  harness.settle();
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->password(), "correct horse");
  EXPECT_TRUE(harness.shopClients->made.empty());
}

// The signed approval file the administrator hands over.
class SignedApprovalImportTest : public AccessRequestTest {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = harness.directory.path() / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is handed out.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void importFile(const std::filesystem::path& path) {
    harness.ui->chosenFile = path;
    model->importSignedApproval();
    harness.settle();
  }
};

TEST_F(SignedApprovalImportTest, AnApprovalOfThisComputerIsRecordedUnderTheFilesMember) {
  start();
  // No chosen file stands for a panel the person closed. The panel is still opened once, with its
  // filter for JSON files.
  harness.ui->chosenFile = std::nullopt;
  model->importSignedApproval();
  harness.settle();
  ASSERT_EQ(harness.ui->panels.size(), 1u);
  ASSERT_EQ(harness.ui->panels[0].filters.size(), 1u);
  EXPECT_EQ(harness.ui->panels[0].filters[0].patterns, std::vector<std::string>{"*.json"});
  EXPECT_FALSE(site()) << "a cancelled panel changes nothing";

  // Nobody signed in to the shop here, so the member recorded is the one named in the file. The
  // ledger has no site yet and gets the invitation and the decision from one import.
  importFile(write("approval.json", toJson(deviceStatus(shop, "approved", DeviceAuthorization::approved)).dump()));
  EXPECT_FALSE(model->error());
  EXPECT_EQ(model->notice(), std::string(texts::approvalImported));
  ASSERT_TRUE(site());
  EXPECT_EQ(site()->authorization, DeviceAuthorization::approved);
  EXPECT_EQ(site()->memberID, shop.memberID);
}

TEST_F(SignedApprovalImportTest, RefusedFilesShowTheirSentenceAndChangeNothing) {
  start();
  auto anotherDevice = deviceStatus(other, "approved", DeviceAuthorization::approved);
  auto anotherKey = deviceStatus(shop, "approved", DeviceAuthorization::approved);
  // Identifier, invitation and decision are right and the key alone differs, which shows that the
  // key is compared as well.
  anotherKey.publicKey = other.devicePublicKey.base64();
  const auto good = write("good.json", toJson(deviceStatus(shop, "approved", DeviceAuthorization::approved)).dump());
  const auto link = harness.directory.path() / "link.json";
  // The link points to the good file, so the refusal must come from its being a link, not from the
  // content.
  std::filesystem::create_symlink(good, link);
  const auto fifo = harness.directory.path() / "fifo.json";
  // A plain open for reading blocks on a FIFO that has no writer, so an import that opened it that
  // way would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string what;
    std::filesystem::path file;
    // Without a sentence the case asks for some error and leaves its text open.
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"another computer's device", write("device.json", toJson(anotherDevice).dump()),
       sentence(TovelError(TovelError::wrongMember))},
      {"this device under another key", write("key.json", toJson(anotherKey).dump()),
       sentence(TovelError(TovelError::wrongMember))},
      {"a symbolic link", link, sentence(TovelError(TovelError::unsafeStorage))},
      {"a FIFO", fifo, sentence(TovelError(TovelError::unsafeStorage))},
      {"not a device status", write("other.json", R"({"kind":"remote-invitation"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    importFile(c.file);
    ASSERT_TRUE(model->error());
    if (c.shown) {
      EXPECT_EQ(model->error(), c.shown);
    }
    EXPECT_FALSE(model->notice());
    EXPECT_FALSE(site());
  }
  // The same good file is still accepted once the refusals have passed.
  importFile(good);
  // The refusals leave nothing behind that blocks a later import, and a success clears the old
  // error.
  EXPECT_EQ(model->notice(), std::string(texts::approvalImported));
  EXPECT_FALSE(model->error());
}

}  // namespace
}  // namespace tovel
