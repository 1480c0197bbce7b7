/*
 * Builds the bytes to be signed, with a prefix that ties a signature to one purpose and version.
 */
#include "common/SigningInput.h"

#include <string>

namespace halcyra {

Bytes signingInput(std::string_view purpose, ByteSpan payload, std::int64_t version) {
  const std::string prefix = "Halcyra Tovel/v" + std::to_string(version) + "/" + std::string(purpose);
  Bytes input = toBytes(prefix);
  // The extra 1 is the zero byte.
  input.reserve(input.size() + 1 + payload.size());
  input.push_back(0);
  input.insert(input.end(), payload.begin(), payload.end());
  return input;
}

}  // namespace halcyra
