#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "TovelCore/Foundation/Error.h"

namespace tovel {

// The start-key hand-over's own errors. Reports keep their domain, so the raw values
// are codes that must never change.
enum class TunnelHandoffFailureCode : std::int64_t {
  providerUnavailable = 1,
  invalidEnvelope = 2,
  appStartRequired = 3,
};

class TunnelHandoffFailure : public Error {
 public:
  using enum TunnelHandoffFailureCode;

  // The application identifier prefix + ".handoff".
  static std::string errorDomain();
  static constexpr const char* description = "Open Halcyra Tovel and try connecting to this shop again.";

  TunnelHandoffFailure(TunnelHandoffFailureCode failure) noexcept : case_(failure) {}  // NOLINT: a case is an error

  TunnelHandoffFailureCode failure() const { return case_; }
  std::string domain() const override { return errorDomain(); }
  std::int64_t code() const override { return static_cast<std::int64_t>(case_); }
  // The same sentence for every case.
  const char* what() const noexcept override { return description; }

  friend bool operator==(const TunnelHandoffFailure& a, const TunnelHandoffFailure& b) { return a.case_ == b.case_; }

 private:
  TunnelHandoffFailureCode case_;
};

std::ostream& operator<<(std::ostream& out, const TunnelHandoffFailure& failure);

}  // namespace tovel
