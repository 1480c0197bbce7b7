#include "TovelMac/KeyStore/KeychainFailure.h"

#include "TovelCore/Foundation/ApplicationIdentifier.h"

namespace tovel {

KeychainFailure::KeychainFailure(KeychainStatus status)
    : status_(status), text_("Keychain OSStatus " + std::to_string(status)) {}

std::string KeychainFailure::errorDomain() { return std::string(applicationIdentifierPrefix) + ".keychain"; }

std::string KeychainFailure::localizedDescription() const {
  return "The VPN component could not access this computer's shop key (secret store " + std::to_string(status_) + ").";
}

std::ostream& operator<<(std::ostream& out, const KeychainFailure& failure) { return out << failure.what(); }

}  // namespace tovel
