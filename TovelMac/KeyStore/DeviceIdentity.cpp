/*
 * Turns a device identity into text that names the device ID in upper case, and streams that same
 * text.
 */
#include "TovelMac/KeyStore/DeviceIdentity.h"

namespace tovel {

std::string DeviceIdentity::description() const {
  return "DeviceIdentity(" + deviceID.upperText() + ", privateKey: <Keychain>)";
}

std::ostream& operator<<(std::ostream& out, const DeviceIdentity& identity) { return out << identity.description(); }

}  // namespace tovel
