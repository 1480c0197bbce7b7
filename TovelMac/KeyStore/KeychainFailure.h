#pragma once

#include <ostream>
#include <string>

#include "TovelCore/Foundation/Error.h"
#include "TovelMac/KeyStore/KeychainStatus.h"

namespace tovel {

// A secret-store status that the operation at hand does not accept, as an error of the
// application's keychain domain.
class KeychainFailure final : public Error {
 public:
  explicit KeychainFailure(KeychainStatus status);

  // The application identifier prefix followed by ".keychain".
  static std::string errorDomain();

  KeychainStatus status() const { return status_; }
  std::string domain() const override { return errorDomain(); }
  std::int64_t code() const override { return status_; }
  // "Keychain OSStatus <status>".
  const char* what() const noexcept override { return text_.c_str(); }
  // The sentence a user may see.
  std::string localizedDescription() const;

  friend bool operator==(const KeychainFailure& a, const KeychainFailure& b) { return a.status_ == b.status_; }

 private:
  KeychainStatus status_;
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const KeychainFailure& failure);

}  // namespace tovel
