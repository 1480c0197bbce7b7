/*
 * Checks length before form, so oversized text is refused without being parsed; validHex with 16
 * bytes, for example, needs exactly 32 digits.
 */
#include "host/internal/httpsrelay/RelayRules.h"

#include "common/Hex.h"
#include "host/internal/common/HttpsOrigin.h"

namespace engine::httpsrelay {

bool validOrigin(std::string_view text) {
  if (text.size() > 2048) return false;
  const auto origin = common::HttpsOrigin::parse(text);
  return origin && !origin->host.empty() && origin->host.size() < 254;
}

bool validHex(std::string_view text, std::size_t bytes) { return text.size() == 2 * bytes && halcyra::isLowerHex(text); }

}  // namespace engine::httpsrelay
