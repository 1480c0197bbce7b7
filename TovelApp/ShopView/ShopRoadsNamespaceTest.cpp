// The model's roads end to end, with nothing scripted: the real tunnel service and
// engine in the computer's network namespace, a wireguard-go shop host in another with
// the test shop's HTTPS interface behind it, the real shop API client and secret store
// (a private gnome-keyring, see with-private-keyring), and a setup file on disk.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopApiClient.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelApp/ShopView/SystemTunnelService.h"
#include "TovelApp/ShopView/UserDefaults.h"
#include "TovelApp/ShopView/testing/ModelFakes.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelCore/testing/TestShop.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/LibsecretSecretStore.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"
#include "TovelMac/SystemTunnelClient/testing/TunnelServiceWorld.h"
#include "TovelMac/testing/ShopNetwork.h"
#include "TovelMac/testing/TestShopServer.h"
#include "host/testing/TestPki.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TunnelServiceWorld;

// Runs the model's context until the condition holds; false when `limit` passed first,
// which only ends a test that would otherwise hang.
bool runUntil(GMainContext* context, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  bool expired = false;
  GSource* guard = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
  g_source_set_callback(
      guard,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(guard, context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(guard);
  g_source_unref(guard);
  return done();
}

// "AB:CD EF:..." as an administrator might read the fingerprint out.
std::string readAloud(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) out += (i % 4 == 0) ? " " : ":";
    out += hex.substr(i, 2);
  }
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

class ShopRoadsNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TunnelServiceWorld::unavailableReason()) GTEST_SKIP() << *why;
    ASSERT_TRUE(world.start());

    const std::string address = TunnelServiceWorld::hostTunnelAddress;
    pki.emplace(std::vector<std::string>{address});
    // The shop's HTTPS interface sits on the host's tunnel address, behind WireGuard.
    configuration = testsupport::hostSiteConfiguration(shop, world.tunnelHost());
    configuration->httpsOrigin = "https://" + address;
    shopServer.emplace(world.host(), *pki, shop, world.hostPrivateKey(), *configuration,
                       std::vector<testsupport::TestShopAccount>{account});
    ASSERT_TRUE(shopServer->ready());

    auto setup = testsupport::pinnedSetup(shop, *pki, address);
    setup.hostPublicKey = configuration->hostPublicKey;
    // Without a coordination service the tunnel's packets take plain UDP to the host.
    setup.coordinationOrigin.reset();
    setupFile = directory.path() / "Corner Shop.zqshop";
    const auto bytes = encodeJsonBytes(shop.envelope(setup).toJson());
    std::ofstream(setupFile, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    ::chmod(setupFile.c_str(), 0600);

    settings = testsupport::testInstallation(directory.path() / "installation");
    settings.service.socketPath = world.socketPath();
  }

  // The computer on the shop's own network: the shop's address through the host's
  // LAN address, no tunnel needed.
  void joinShopNetwork() {
    world.computer().mustRun({"ip", "route", "add", std::string(TunnelServiceWorld::hostTunnelAddress) + "/32", "via",
                              TunnelServiceWorld::hostLanAddress});
  }
  void leaveShopNetwork() {
    world.computer().mustRun({"ip", "route", "del", std::string(TunnelServiceWorld::hostTunnelAddress) + "/32"});
  }

  // The computer's routes and the host's view of its peer, for failure messages.
  std::string networkState() {
    std::string routes, peer;
    world.computer().run({"ip", "route", "show", "table", "all"}, &routes);
    world.host().run({"wg", "show", world.hostInterface()}, &peer);
    return "routes:\n" + routes + "host:\n" + peer + "service:\n" + world.serviceLog();
  }

  // "name=value" of the session cookie that the shop sets when the account signs in
  // (as the console would), asked for through the tunnel; none when it refused.
  std::optional<std::string> signInThroughTunnel() {
    const nlohmann::json body{{"email", account.email}, {"password", account.password}};
    // From a private file: a command line is readable by every user while it runs.
    const fs::path bodyFile = directory.path() / "sign-in.json";
    std::ofstream(bodyFile) << body.dump();
    const std::string origin = configuration->httpsOrigin;
    std::string head;
    world.computer().run({"curl", "-s", "--max-time", "10", "--cacert", pki->caPem(), "-o", "/dev/null", "-D", "-", "-H",
                          "Origin: " + origin, "-H", "Content-Type: application/json", "--data-binary",
                          "@" + bodyFile.string(), origin + "/api/auth/login"},
                         &head);
    fs::remove(bodyFile);
    const std::string field = "set-cookie: ";
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find(field);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + field.size();
    return head.substr(start, head.find(';', start) - start);
  }

  // Runs the model's roads on a thread inside the computer's namespace, where the
  // tunnel's interface and routes appear and the model's sockets are made.
  void inComputer(const std::function<void()>& roads) {
    const int failures = world.computer().inside([&] {
      roads();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(failures, 0) << world.serviceLog();
  }

  // The model as the application makes it, but with the test's desktop services.
  struct Application {
    co::PrivateMainContext main;
    std::shared_ptr<LibsecretSecretStore> secrets;
    std::shared_ptr<SystemTunnelClient> tunnelClient;
    std::shared_ptr<testsupport::EventLog> log = std::make_shared<testsupport::EventLog>();
    std::shared_ptr<testsupport::FakeUiServices> ui = std::make_shared<testsupport::FakeUiServices>(log);
    std::shared_ptr<ShopAppModel> model;

    Application(const fs::path& root, const LinuxTunnelPlatform::Settings& settings) {
      secrets = std::make_shared<LibsecretSecretStore>(root);
      auto platform = std::make_shared<LinuxTunnelPlatform>(settings, co::Clock::system());
      tunnelClient = std::make_shared<SystemTunnelClient>(
          SystemTunnelClient::Services{.platform = platform, .clock = &co::Clock::system(), .secrets = secrets});
      ShopAppModel::Services services;
      services.context = main.get();
      services.tunnel = std::make_shared<SystemTunnelService>(tunnelClient);
      services.ui = ui;
      services.defaults = std::make_shared<UserDefaults>(root.parent_path() / "config");
      services.secrets = secrets;
      services.shopClients = std::make_shared<ShopApiClientFactory>();
      model = ShopAppModel::create(false, root, std::nullopt, services);
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
      return tovel::runUntil(main.get(), done, limit);
    }
    bool idle() { return runUntil([this] { return !model->busy(); }); }
    // What the window shows, for failure messages.
    std::string texts() const {
      return "busy text \"" + model->busyMessage() + "\", error \"" + model->error().value_or("") + "\", notice \"" +
             model->notice().value_or("") + "\"";
    }
  };

  testsupport::TemporaryDirectory directory;
  TunnelServiceWorld world;
  std::optional<engine::testing::TestPki> pki;
  testsupport::TestShop shop;
  std::optional<SiteConfiguration> configuration;
  testsupport::TestShopAccount account{halcyra::Uuid::random(), "ada@corner.test", "correct horse battery", "Ada"};
  std::optional<testsupport::TestShopServer> shopServer;
  fs::path setupFile;
  LinuxTunnelPlatform::Settings settings;
};

TEST_F(ShopRoadsNamespaceTest, AddsAShopRequestsAccessIsApprovedConnectsIsSignedInByTheMonitorAndDisconnects) {
  const std::string shopAddress = TunnelServiceWorld::hostTunnelAddress;
  joinShopNetwork();
  inComputer([&] {
    Application app(directory.path() / "Client", settings);
    auto& model = *app.model;
    ASSERT_EQ(model.error(), std::nullopt);

    // Adding: the open panel gives the setup file, the user types the fingerprint as
    // the administrator reads it out.
    app.ui->chosenFile = setupFile;
    model.chooseSetupFile();
    ASSERT_TRUE(app.runUntil([&] { return model.showSetup() || model.error(); })) << "no sheet";
    ASSERT_EQ(model.error(), std::nullopt) << *model.error();
    ASSERT_TRUE(model.pendingSetup());
    EXPECT_EQ(model.pendingSetup()->signingKey.fingerprint(), shop.signer.fingerprint());
    model.setFingerprint(readAloud(shop.signer.fingerprint()));
    model.saveShop();
    ASSERT_EQ(model.error(), std::nullopt) << *model.error();
    EXPECT_EQ(model.notice(), std::string(texts::shopSaved));
    EXPECT_FALSE(model.showSetup());
    ASSERT_EQ(model.selected(), shop.siteID);
    const auto registration = model.ledger().registrations.find(shop.siteID);
    ASSERT_NE(registration, model.ledger().registrations.end());
    const PublicKey devicePublicKey = registration->second.devicePublicKey;

    // The device key the ledger names is the one kept in the secret store.
    DeviceKeyStore::Services keyServices;
    keyServices.secrets = app.secrets;
    DeviceKeyStore keys(keyServices, std::nullopt, shop.siteID);
    EXPECT_EQ(keys.identity(registration->second.deviceID, false).publicKey, devicePublicKey);
    world.admit(devicePublicKey);

    // The VPN component check reaches the real service.
    model.setUpVPN();
    ASSERT_TRUE(app.idle()) << app.texts();
    ASSERT_EQ(model.error(), std::nullopt) << *model.error();
    ASSERT_TRUE(model.startupReady());
    ASSERT_TRUE(model.canRequestAccess());

    // Access is asked for on the shop's own network, signed in with the account.
    model.setEmail(account.email);
    model.setPassword(account.password);
    model.requestDeviceAccess();
    EXPECT_EQ(model.password(), "");
    ASSERT_TRUE(app.idle()) << app.texts();
    ASSERT_EQ(model.error(), std::nullopt) << *model.error();
    EXPECT_EQ(model.notice(), std::string(texts::requestSent));
    ASSERT_TRUE(model.selectedSite());
    EXPECT_EQ(model.selectedSite()->authorization, DeviceAuthorization::pendingApproval);
    EXPECT_EQ(model.selectedSite()->memberID, account.id);
    EXPECT_FALSE(model.canStartConnection());

    // The administrator approves it at the shop; refreshing records the signed decision.
    shopServer->setBehaviour({{"devices", {{"decide", "approved"}}}});
    model.setPassword(account.password);
    model.requestDeviceAccess();
    ASSERT_TRUE(app.idle()) << app.texts();
    ASSERT_EQ(model.error(), std::nullopt) << *model.error();
    EXPECT_EQ(model.notice(), std::string(texts::approvalRefreshed));
    ASSERT_EQ(model.selectedSite()->authorization, DeviceAuthorization::approved);

    // Away from the shop's network its address is reachable only through the tunnel.
    leaveShopNetwork();
    EXPECT_NE(world.computer().run({"ip", "route", "get", shopAddress}), 0);

    ASSERT_TRUE(model.canStartConnection());
    model.startConnection();
    ASSERT_TRUE(app.idle()) << app.texts() << "\n" << networkState();
    ASSERT_EQ(model.error(), std::nullopt) << *model.error();
    ASSERT_TRUE(model.sessions());
    EXPECT_EQ(model.sessions()->activeSiteID(), shop.siteID);
    const std::int64_t connectedAt = model.observedAt();
    EXPECT_GT(connectedAt, 0);
    EXPECT_EQ(model.connectionStatus(), std::string(texts::connectedSignInRequired));
    std::string route;
    EXPECT_EQ(world.computer().run({"ip", "route", "get", shopAddress}, &route), 0);
    EXPECT_NE(route.find("dev utun"), std::string::npos) << route;

    // The member signs in to the console (the shop sets its session cookie, asked for
    // through the tunnel). The monitor's first pass, 5 seconds on, finds the shop and the
    // tunnel again and asks the shop whose session that cookie is: the connection is
    // signed in.
    model.openShopConsole();
    ASSERT_EQ(app.ui->consoles.size(), 1u);
    const std::optional<std::string> cookie = signInThroughTunnel();
    ASSERT_TRUE(cookie);
    app.ui->consoles.front()->cookieHeader = cookie;
    EXPECT_TRUE(app.runUntil(
        [&] { return model.connectionStatus() == texts::connectedSignedIn || model.error(); }, 30s))
        << model.connectionStatus();
    ASSERT_EQ(model.error(), std::nullopt) << *model.error();
    EXPECT_GE(model.observedAt(), connectedAt + 5);
    EXPECT_EQ(model.sessions()->state().phase, ConnectionPhase::ready);
    EXPECT_FALSE(model.monitor().isFinished());

    // The shop's requests came through the host's WireGuard peer: this device's key.
    std::string handshakes;
    world.host().run({"wg", "show", world.hostInterface(), "latest-handshakes"}, &handshakes);
    EXPECT_NE(handshakes.find(devicePublicKey.base64()), std::string::npos) << handshakes;
    EXPECT_EQ(handshakes.find("\t0\n"), std::string::npos) << handshakes;

    model.disconnect();
    ASSERT_TRUE(app.idle()) << app.texts();
    EXPECT_EQ(model.error(), std::nullopt) << *model.error();
    EXPECT_EQ(model.notice(), std::string(texts::disconnected));
    EXPECT_EQ(model.observedAt(), 0);
    EXPECT_FALSE(app.tunnelClient->active());
    EXPECT_EQ(model.connectionStatus(), std::string(texts::notConnected));
    EXPECT_NE(world.computer().run({"ip", "route", "get", shopAddress}), 0);
  });
}

}  // namespace
}  // namespace tovel
