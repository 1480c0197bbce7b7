// One of two processes that create the same device key at once: connects to the
// Secret Service, says "ready", waits for "go" on standard input, creates (or loads)
// the key and prints its public key.
//   KeyringCreateHelper STORAGE_ROOT SITE_ID DEVICE_ID

#include <iostream>
#include <memory>
#include <string>

#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/LibsecretSecretStore.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto site = halcyra::Uuid::parse(argv[2]);
  const auto device = halcyra::Uuid::parse(argv[3]);
  if (!site || !device) return 2;
  try {
    const tovel::DeviceKeyStore store({std::make_shared<tovel::LibsecretSecretStore>(argv[1]), {}, {}}, std::nullopt, site);
    // A first read opens the bus connection, so that both creators start even.
    if (store.privateKey(*device)) return 3;
    std::cout << "ready" << std::endl;
    std::string go;
    if (!std::getline(std::cin, go) || go != "go") return 4;
    std::cout << store.identity(*device, true).publicKey.base64() << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "KeyringCreateHelper: " << error.what() << std::endl;
    return 1;
  }
}
