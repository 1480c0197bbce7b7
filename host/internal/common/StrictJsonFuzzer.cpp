/*
 * Runs the strict JSON property check on each libFuzzer input and aborts on a violation, which the
 * fuzzer records as a crash.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/internal/common/StrictJsonProperties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto violation = engine::common::strictJSONPropertyViolation({data, size});
  if (!violation.empty()) {
    std::fprintf(stderr, "%s\n", violation.c_str());
    std::abort();
  }
  return 0;
}
