/*
 * Turns a keychain status number into an error whose what() text is built once in the constructor,
 * so that the noexcept accessor only hands out a pointer, while domain and user sentence are
 * assembled per call.
 */
#include "TovelMac/KeyStore/KeychainFailure.h"

#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelMac/Texts/LinuxWording.h"

namespace tovel {

KeychainFailure::KeychainFailure(KeychainStatus status)
    : status_(status), text_("Keychain OSStatus " + std::to_string(status)) {}

std::string KeychainFailure::errorDomain() { return std::string(applicationIdentifierPrefix) + ".keychain"; }

std::string KeychainFailure::localizedDescription() const {
  return std::string(linuxwording::keyAccessFailedPrefix) + std::to_string(status_) +
         std::string(linuxwording::keyAccessFailedSuffix);
}

std::ostream& operator<<(std::ostream& out, const KeychainFailure& failure) { return out << failure.what(); }

}  // namespace tovel
