#pragma once

#include <string_view>

#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel::ProviderMessages {

// The bodies the application sends to its tunnel provider, byte for byte.
inline constexpr std::string_view state = R"({"command":"state"})";
inline constexpr std::string_view diagnostics = R"({"command":"diagnostics"})";

// {"attempt": <upper-case UUID>, "command": "acknowledge-stop"}
halcyra::Bytes acknowledgeStop(const halcyra::Uuid& attempt);
// {"command": "key-envelope", "envelope": <standard base64 of the envelope>}
halcyra::Bytes keyEnvelope(halcyra::ByteSpan envelope);

// Whether a reply is a JSON object whose "accepted" is the Boolean true; the parser's
// error for a reply that is not JSON.
bool accepted(halcyra::ByteSpan reply);

}  // namespace tovel::ProviderMessages
