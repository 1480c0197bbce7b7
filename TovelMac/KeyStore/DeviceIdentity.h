#pragma once

#include <ostream>
#include <string>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Uuid.h"

namespace tovel {

// The public half of one device key, named by its device identifier.
struct DeviceIdentity {
  halcyra::Uuid deviceID;
  PublicKey publicKey;

  // "DeviceIdentity(<DEVICE-ID>, privateKey: <Keychain>)": neither key is ever printed.
  std::string description() const;

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

std::ostream& operator<<(std::ostream& out, const DeviceIdentity& identity);

}  // namespace tovel
