#pragma once

#include <cstdint>
#include <string>

#include "TovelCore/Foundation/Error.h"

namespace tovel {

// The error of a shop's HTTPS interface and of the onboarding requests: a refusal with
// the message made for it, the shop being unavailable, or a reply that makes no sense.
class ShopHTTPError : public Error {
 public:
  // The position of a case is its code in reports: never reorder or insert.
  enum class Case : std::int64_t { rejected, unavailable, invalidResponse };

  static constexpr const char* errorDomain = "TovelMac.ShopHTTPError";

  static ShopHTTPError rejected(std::string message) { return ShopHTTPError(Case::rejected, std::move(message)); }
  static ShopHTTPError unavailable() { return ShopHTTPError(Case::unavailable, {}); }
  static ShopHTTPError invalidResponse() { return ShopHTTPError(Case::invalidResponse, {}); }

  Case errorCase() const { return case_; }
  // The refusal's message; empty for the other cases.
  const std::string& message() const { return message_; }

  std::string domain() const override { return errorDomain; }
  std::int64_t code() const override { return static_cast<std::int64_t>(case_); }
  // The user text: the refusal's message, or the fixed sentence of the case.
  const char* what() const noexcept override;

 private:
  ShopHTTPError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace tovel
