/*
 * Copies text into memory that C code can release with free.
 */
#include "host/cmd/halcyra-tunnel-engine/CBoundary.h"

#include <cstdlib>
#include <cstring>

namespace engine {

char* mallocText(std::string_view text) noexcept {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace engine
