/*
 * Runs a test shop as a Python child process and exchanges files with it in a temporary directory.
 * Each constructor settles the PKI and builds a JSON config, then calls start(), which writes the
 * config, launches test_shop.py and takes the port from the ready file. Later calls go through the
 * control directory: setBehaviour() writes there, while requests() and events() read logs from it.
 * pki_ has to be set before start() runs, because the certificate and key paths on the command
 * line come from it.
 */
#include "TovelMac/testing/TestShopServer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TovelMac/testing/JsonLines.h"
#include "common/Base64.h"
#include "host/testing/PythonServers.h"

namespace tovel::testsupport {
namespace {

// The text goes to a sibling ".tmp" file and the rename swaps it in as one step, so a process
// reading `path` finds the old text or the new one, never a part of it.
void writeAtomically(const std::string& path, const std::string& text) {
  {
    // The inner braces close the stream, and so flush it, before the rename; otherwise buffered
    // text could still be missing when the file gets its final name.
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(path + ".tmp", path);
}

// Not owned: the run's CA outlives every shop.
std::shared_ptr<const engine::testing::TestPki> borrowed(const engine::testing::TestPki& pki) {
  // The deleter does nothing, so one member type can hold both this PKI and the one that the
  // invitation constructor creates and owns.
  return {&pki, [](const engine::testing::TestPki*) {}};
}

}  // namespace

nlohmann::json TestShopServer::config(const TestRemoteInvitation& invitation) {
  const TestShop& shop = invitation.shop();
  const auto bootstrap = shop.bootstrap();
  // The two invitation IDs differ: the outer one is the remote invitation's own, the one under
  // "employee" belongs to its pairing.
  return {{"signingSeed", halcyra::base64Encode(shop.signer.seed())},
          {"siteID", shop.siteID.upperText()},
          {"invitationID", invitation.invitationID.upperText()},
          {"capabilityPublicKey", TestRemoteInvitation::capabilityPublicKey().base64()},
          {"setup",
           {{"hostPublicKey", bootstrap.hostPublicKey.base64()},
            {"destination", bootstrap.destination},
            {"clientAddress", "10.20.0.7"},
            {"httpsOrigin", bootstrap.httpsOrigin}}},
          {"employee",
           {{"memberID", invitation.pairing.memberID.upperText()},
            {"invitationID", invitation.pairing.invitationID.upperText()},
            {"configuration", shop.configuration().toJson()}}}};
}

// Port 0 asks for any free port. The origin can therefore be put together only after start() has
// stored the real number in port_.
TestShopServer::TestShopServer(const TestRemoteInvitation& invitation)
    : pki_(std::make_shared<engine::testing::TestPki>(std::vector<std::string>{"127.0.0.1"})) {
  start(config(invitation), "127.0.0.1", 0, {});
  origin_ = "https://127.0.0.1:" + std::to_string(port_);
}

// Both account constructors use this. The configuration comes in as JSON because one of them has
// it in that form already and the other converts its SiteConfiguration first.
nlohmann::json TestShopServer::accountsConfig(const TestShop& shop, halcyra::ByteSpan hostPrivateKey,
                                              const std::string& origin, const nlohmann::json& configuration,
                                              const std::vector<TestShopAccount>& accounts) {
  nlohmann::json accountList = nlohmann::json::array();
  for (const auto& account : accounts) accountList.push_back(account.toJson());
  return {{"signingSeed", halcyra::base64Encode(shop.signer.seed())},
          {"siteID", shop.siteID.upperText()},
          {"origin", origin},
          {"hostPrivateKey", halcyra::base64Encode(hostPrivateKey)},
          {"configuration", configuration},
          {"accounts", accountList}};
}

TestShopServer::TestShopServer(const ShopNetwork& network, const TestShop& shop, halcyra::ByteSpan hostPrivateKey,
                               const std::vector<TestShopAccount>& accounts, const nlohmann::json& moreConfig)
    : pki_(borrowed(network.pki())), origin_(ShopNetwork::shopOrigin()) {
  nlohmann::json shopConfig = moreConfig;
  // update() replaces keys that are already there, so the account values win over `moreConfig`.
  // With config(invitation) as the extra part, "signingSeed" and "siteID" are overwritten, while
  // "setup" and "employee" stay.
  shopConfig.update(accountsConfig(shop, hostPrivateKey, origin_, ShopNetwork::configuration(shop), accounts));
  // Every address of the namespace's loopback reaches it.
  start(shopConfig, "0.0.0.0", 443,
        {"--tls", "other-leaf=" + pki_->otherLeafPem() + ":" + pki_->otherLeafKey(), "--tls",
         "foreign-leaf=" + pki_->foreignLeafPem() + ":" + pki_->foreignLeafKey()});
}

// The configuration supplies both the origin and the listening address. `where` is used only to
// launch the child and is not kept.
TestShopServer::TestShopServer(const engine::testing::NetworkNamespace& where, const engine::testing::TestPki& pki,
                               const TestShop& shop, halcyra::ByteSpan hostPrivateKey,
                               const SiteConfiguration& configuration, const std::vector<TestShopAccount>& accounts)
    : pki_(borrowed(pki)), origin_(configuration.httpsOrigin) {
  start(accountsConfig(shop, hostPrivateKey, origin_, configuration.toJson(), accounts), configuration.destination,
        443, {}, &where);
}

void TestShopServer::start(const nlohmann::json& shopConfig, const std::string& address, int port,
                           const std::vector<std::string>& extraArguments,
                           const engine::testing::NetworkNamespace* where) {
  // The config file and the control directory are made before the launch, since the child gets
  // both paths as arguments.
  writeAtomically(dir_.file("config.json"), shopConfig.dump());
  std::filesystem::create_directory(dir_.file("control"));
  std::vector<std::string> argv{"/usr/bin/python3", engine::testing::sourceDir() + "/TovelMac/testing/test_shop.py",
                                "--config", dir_.file("config.json"), "--control", dir_.file("control"),
                                "--address", address, "--port", std::to_string(port), "--cert", pki_->leafPem(),
                                "--key", pki_->leafKey()};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  // With a namespace given, its command() wraps the arguments; otherwise the child starts directly
  // and inherits the namespace of the test process.
  process_ = engine::testing::ChildProcess::start(where != nullptr ? where->command(argv) : argv, dir_.file("log"));
  // The port is the one the child reports, not the `port` argument, which may be 0. ready() relies
  // on this value being positive.
  port_ = engine::testing::waitForReadyFile(dir_.file("control/ready"), process_);
}

std::string TestShopServer::origin() const { return origin_; }

// Each call replaces the whole file, so settings from an earlier call remain only if they are
// passed again.
void TestShopServer::setBehaviour(const nlohmann::json& behaviour) {
  writeAtomically(dir_.file("control/behaviour.json"), behaviour.dump());
}

std::vector<nlohmann::json> TestShopServer::requests() const {
  return readJsonLines(dir_.file("control/requests.jsonl"));
}

std::vector<nlohmann::json> TestShopServer::events() const { return readJsonLines(dir_.file("control/events.jsonl")); }

}  // namespace tovel::testsupport
