#pragma once

// Test helpers: what an operation of a key store ended with, as one comparable text.

#include <functional>
#include <string>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/KeyStore/KeychainFailure.h"

namespace tovel::testsupport {

// "ok", "TovelError.<case>", "KeychainFailure(<status>)" or "other: <what>".
inline std::string outcomeOf(const std::function<void()>& operation) {
  try {
    operation();
    return "ok";
  } catch (const TovelError& error) {
    return "TovelError." + std::string(error.rawValue());
  } catch (const KeychainFailure& failure) {
    return "KeychainFailure(" + std::to_string(failure.status()) + ")";
  } catch (const std::exception& other) {
    return std::string("other: ") + other.what();
  }
}

inline std::string keychainFailure(KeychainStatus status) { return "KeychainFailure(" + std::to_string(status) + ")"; }
inline std::string tovelError(TovelErrorCode errorCase) { return "TovelError." + std::string(rawValue(errorCase)); }

}  // namespace tovel::testsupport
