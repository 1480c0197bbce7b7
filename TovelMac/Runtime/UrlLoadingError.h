#pragma once

// A failure of the URL loading itself, in the platform's URL-loading domain and with
// its codes, so that reports carry them and callers can retry on time-outs and on
// missing connectivity:
//
//   catch (const UrlLoadingError& error) {
//     if (error.urlCode() == UrlLoadingError::Code::timedOut) ...
//   }

#include <cstdint>
#include <string>

#include "TovelCore/Foundation/Error.h"

namespace tovel {

class UrlLoadingError : public Error {
 public:
  static constexpr const char* errorDomain = "NSURLErrorDomain";

  enum class Code : std::int64_t {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
  };

  explicit UrlLoadingError(Code code, std::string detail = {});

  std::string domain() const override { return errorDomain; }
  std::int64_t code() const override { return static_cast<std::int64_t>(code_); }
  Code urlCode() const { return code_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Code code_;
  std::string description_;
};

}  // namespace tovel
