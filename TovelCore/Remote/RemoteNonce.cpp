/*
 * Makes the random text and the expiry time of a short-lived message.
 */
#include "TovelCore/Remote/RemoteNonce.h"

#include "common/CheckedArithmetic.h"
#include "common/Uuid.h"

namespace tovel {

namespace {

std::string withoutHyphens(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '-') out += c;
  }
  return out;
}

}  // namespace

// Each UUID gives 36 characters less 4 hyphens, so 32 + 32 = 64.
std::string RemoteNonce::fresh() {
  return withoutHyphens(halcyra::Uuid::random().lowerText()) + withoutHyphens(halcyra::Uuid::random().lowerText());
}

// A now of 1000 gives 1060.
std::optional<std::int64_t> RemoteNonce::expiry(std::int64_t now) { return halcyra::checkedAdd(now, lifetime); }

}  // namespace tovel
