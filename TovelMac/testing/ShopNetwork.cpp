/*
 * Puts the calling thread into a network namespace that has the shop's addresses on its loopback,
 * and builds setups and configurations that point there. The first successful enter stores the one
 * network for the rest of the process. A failed attempt stores nothing, so current() stays null
 * and enter can be tried again.
 */
#include "TovelMac/testing/ShopNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "TovelCore/Documents/SiteConfiguration.h"
#include "common/Digest.h"

namespace tovel::testsupport {
namespace {

std::unique_ptr<ShopNetwork>& instance() {
  static std::unique_ptr<ShopNetwork> network;
  return network;
}

}  // namespace

const ShopNetwork* ShopNetwork::enter(std::string* whyNot) {
  // Later calls return the stored network without moving their own thread into it.
  if (instance()) return instance().get();
  if (const auto reason = engine::testing::netnsUnavailableReason()) {
    if (whyNot != nullptr) *whyNot = *reason;
    return nullptr;
  }
  std::unique_ptr<ShopNetwork> network(new ShopNetwork());
  // The constructor reports failure by returning early with this pointer still null.
  if (!network->namespace_) {
    if (whyNot != nullptr) *whyNot = "cannot enter the shop's network namespace";
    return nullptr;
  }
  instance() = std::move(network);
  return instance().get();
}

const ShopNetwork* ShopNetwork::current() { return instance().get(); }

ShopNetwork::ShopNetwork() {
  auto ns = std::make_unique<engine::testing::NetworkNamespace>("shop");
  for (const char* address : {shopAddress, otherAddress, unnamedAddress}) {
    if (ns->run({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"}) != 0) return;
  }
  const int fd = open(("/var/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // setns moves this thread alone; threads it starts afterwards inherit the namespace, earlier
  // ones stay outside.
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  if (!entered) return;
  namespace_ = std::move(ns);
  pki_ = std::make_unique<engine::testing::TestPki>(std::vector<std::string>{shopAddress, otherAddress});
}

ShopBootstrap pinnedSetup(const TestShop& shop, const engine::testing::TestPki& pki, const std::string& address) {
  auto setup = shop.bootstrap();
  setup.httpsOrigin = "https://" + address;
  setup.destination = address;
  setup.issuerCA = halcyra::toBytes(engine::testing::TestPki::readFile(pki.caPem()));
  // Hashes the very bytes stored in issuerCA, so that field must be filled first.
  setup.issuerSHA256 = halcyra::sha256LowerHex(setup.issuerCA);
  setup.leafSHA256 = engine::testing::TestPki::sha256OfCertificate(pki.leafPem());
  return setup;
}

ShopBootstrap ShopNetwork::setup(const TestShop& shop) const { return pinnedSetup(shop, *pki_, shopAddress); }

nlohmann::json ShopNetwork::configuration(const TestShop& shop) {
  auto configuration = shop.configuration();
  configuration.endpointHost = shopAddress;
  configuration.destination = shopAddress;
  configuration.clientAddress = "10.77.0.7";
  // A /32 route covers the shop's single address and nothing else.
  configuration.allowedRoutes = {std::string(shopAddress) + "/32"};
  configuration.httpsOrigin = shopOrigin();
  return configuration.toJson();
}

nlohmann::json TestShopAccount::toJson() const {
  return {{"id", id.upperText()},
          {"email", email},
          {"password", password},
          {"name", name},
          {"mustChangePassword", mustChangePassword}};
}

}  // namespace tovel::testsupport
