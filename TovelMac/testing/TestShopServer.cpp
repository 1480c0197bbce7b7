#include "TovelMac/testing/TestShopServer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Base64.h"
#include "host/testing/PythonServers.h"

namespace tovel::testsupport {
namespace {

void writeAtomically(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(path + ".tmp", path);
}

}  // namespace

nlohmann::json TestShopServer::config(const TestRemoteInvitation& invitation) {
  const TestShop& shop = invitation.shop();
  const auto bootstrap = shop.bootstrap();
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

TestShopServer::TestShopServer(const TestRemoteInvitation& invitation) : pki_({"127.0.0.1"}) {
  writeAtomically(dir_.file("config.json"), config(invitation).dump());
  std::filesystem::create_directory(dir_.file("control"));
  process_ = engine::testing::ChildProcess::start(
      {"/usr/bin/python3", engine::testing::sourceDir() + "/TovelMac/testing/test_shop.py", "--config",
       dir_.file("config.json"), "--control", dir_.file("control"), "--address", "127.0.0.1", "--cert",
       pki_.leafPem(), "--key", pki_.leafKey()},
      dir_.file("log"));
  port_ = engine::testing::waitForReadyFile(dir_.file("control/ready"), process_);
}

std::string TestShopServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TestShopServer::setBehaviour(const nlohmann::json& behaviour) {
  writeAtomically(dir_.file("control/behaviour.json"), behaviour.dump());
}

std::vector<nlohmann::json> TestShopServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.file("control/requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace tovel::testsupport
