/*
 * Passes each libFuzzer input to the shared property check and aborts with the message on a
 * violation, which libFuzzer reports as a crash.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/internal/traversal/StunMessageProperties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto violation = engine::traversal::stunPropertyViolation({data, size});
  if (!violation.empty()) {
    std::fprintf(stderr, "%s\n", violation.c_str());
    std::abort();
  }
  return 0;
}
