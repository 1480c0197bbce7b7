#pragma once

#include "TovelCore/Foundation/Error.h"

namespace tovel {

// A key agreement that gives no usable secret (a low-order peer key). Reports show it
// as ("other", code): the text of a cryptographic failure says nothing to a user.
class CryptographyError : public PlatformError {
 public:
  static constexpr const char* errorDomain = "TovelMac.CryptographyError";
  static constexpr std::int64_t keyAgreementFailedCode = 3;

  CryptographyError();
};

}  // namespace tovel
