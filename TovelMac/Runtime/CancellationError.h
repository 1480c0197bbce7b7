#pragma once

// The one error a cancelled task ends with. Callers test for it with
// `catch (const tovel::CancellationError&)` and publish nothing for it; reports reduce
// it to ("other", 1) like every error outside the allowed domains.

#include <cstdint>
#include <string>

#include "TovelCore/Foundation/Error.h"

namespace tovel {

class CancellationError : public Error {
 public:
  static constexpr const char* errorDomain = "tovel.CancellationError";
  static constexpr std::int64_t errorCode = 1;

  std::string domain() const override { return errorDomain; }
  std::int64_t code() const override { return errorCode; }
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

}  // namespace tovel
