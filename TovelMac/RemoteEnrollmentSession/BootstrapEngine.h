#pragma once

#include <cstdint>

namespace tovel {

// The engine's bootstrap functions as the bootstrap transport calls them, so that tests
// can put a fake engine in their place. Every text that request and stats return is
// handed back through release.
struct BootstrapEngine {
  std::int32_t (*start)(const char* configuration, const std::uint8_t* key, std::int32_t keyLength);
  void (*stop)(std::int32_t handle);
  char* (*request)(std::int32_t handle, const char* path, const std::uint8_t* body, std::int32_t bodyLength);
  char* (*stats)(std::int32_t handle);
  void (*release)(void* text);

  // The engine library linked into this program, its texts released with free.
  static const BootstrapEngine& linked();
};

}  // namespace tovel
