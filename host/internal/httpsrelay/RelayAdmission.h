#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "host/internal/common/Error.h"
#include "host/internal/httpsrelay/Grant.h"
#include "host/internal/httpsrelay/Policy.h"
#include "host/internal/traversal/IntroductionIdentity.h"
#include "host/internal/traversal/IntroductionProof.h"

namespace engine::httpsrelay {

// 64 lower-case hexadecimal digits naming an identity in policies.
std::string IdentityHash(const traversal::IntroductionIdentity& identity);

// The token by which a device (or, with the host key, the shop host) shows that the
// policy admits its identity; URL-safe base64 without padding, 43 characters. Fails
// with https_relay_unavailable.
common::Result<std::string> AdmissionToken(halcyra::ByteSpan privateKey, const traversal::IntroductionIdentity& identity,
                                           const Policy& policy, std::int64_t now);

// The lower-case hexadecimal SHA-256 of a token's text; the token must be strict
// URL-safe base64 without padding of 32 bytes. Fails with https_relay_unavailable.
common::Result<std::string> TokenHash(std::string_view token);

// 32 bytes from the secure random source, as a token.
std::string newClientToken();

// The device's answer to a relay challenge: the connection proof over the challenge's
// payload, once the challenge is shown to be for this identity, origin and client
// token. Fails with https_relay_unavailable, or the proof's own error.
common::Result<traversal::ConnectionProof> DeviceProof(halcyra::ByteSpan privateKey,
                                                       const traversal::IntroductionDocument& challenge,
                                                       std::string_view rootKey, std::string_view relayOrigin,
                                                       std::string_view clientToken,
                                                       const traversal::IntroductionIdentity& identity,
                                                       std::int64_t now);

}  // namespace engine::httpsrelay
