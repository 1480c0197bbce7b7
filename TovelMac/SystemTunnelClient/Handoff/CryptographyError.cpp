/*
 * Fixes domain, code and text for a failed key agreement, with no underlying error.
 */
#include "TovelMac/SystemTunnelClient/Handoff/CryptographyError.h"

namespace tovel {

CryptographyError::CryptographyError()
    : PlatformError(errorDomain, keyAgreementFailedCode, nullptr, "The key agreement failed.") {}

}  // namespace tovel
