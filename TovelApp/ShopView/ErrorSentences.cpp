/*
 * Turns an exception into the sentence a user reads, and records it in the model. errorSentence()
 * tries the core's own errors first, then platform errors by domain, and falls back to a sentence
 * carrying a domain and code. Both presentError() overloads end in the one that stores the report
 * code and publishes the sentence.
 */
#include "TovelApp/ShopView/ErrorSentences.h"

#include <optional>
#include <string_view>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"

namespace tovel {

namespace {

// A case without a sentence of its own is named by its raw value: unsafeStorage gives "This shop
// request could not be completed (unsafeStorage)."
std::string tovelErrorSentence(const TovelError& error) {
  switch (error.errorCase()) {
    case TovelError::untrustedSite:
      return std::string(texts::untrustedSite);
    case TovelError::futureInvitation:
      return std::string(texts::futureInvitation);
    case TovelError::cleanupRequired:
      return std::string(texts::cleanupRequired);
    case TovelError::restartRequired:
      return std::string(texts::restartRequired);
    case TovelError::componentApprovalRequired:
      return std::string(texts::componentApprovalRequired);
    case TovelError::componentActivationTimedOut:
      return std::string(texts::componentActivationTimedOut);
    default:
      return std::string(texts::requestNotCompletedPrefix) + std::string(error.rawValue()) +
             std::string(texts::requestNotCompletedSuffix);
  }
}

// The tunnel service's refusals that say what the user can do about them.
std::optional<std::string_view> serviceRefusalSentence(std::int64_t code) {
  // Having no sentence is a normal result: the caller then goes on to the report code, as with
  // code 3 of this domain.
  switch (code) {
    case ServiceRefusal::startNotAuthorised:
      return texts::startNotAuthorised;
    case ServiceRefusal::accountRefused:
      return texts::tunnelServiceRefusedAccount;
    case ServiceRefusal::accountOverShare:
      return texts::tunnelServiceAccountOverShare;
    case ServiceRefusal::serviceFull:
      return texts::tunnelServiceFull;
    case ServiceRefusal::accountUnknown:
      return texts::tunnelServiceAccountUnknown;
    default:
      return std::nullopt;
  }
}

// The start-key hand-over's errors are reported under this domain.
std::string handoffDomain() { return std::string(applicationIdentifierPrefix) + ".handoff"; }

}  // namespace

std::string errorSentence(const std::exception& error) {
  if (const auto* tovelError = dynamic_cast<const TovelError*>(&error)) return tovelErrorSentence(*tovelError);
  if (const auto* platformError = dynamic_cast<const Error*>(&error)) {
    const auto domain = platformError->domain();
    // Both domain and code must match; code 4 of the same domain ends in the report code.
    if (domain == systemExtensionErrorDomain && platformError->code() == unsupportedLocationCode) {
      return std::string(texts::unsupportedLocation);
    }
    if (domain == handoffDomain()) return std::string(texts::handoffFailed);
    if (domain == ServiceRefusal::domain) {
      if (const auto sentence = serviceRefusalSentence(platformError->code())) return std::string(*sentence);
    }
    // The shop error's own text is already the sentence to show.
    if (const auto* shopError = dynamic_cast<const ShopHTTPError*>(&error)) return shopError->what();
  }
  // The code shown can differ from the error's own: a domain off the allow-list becomes "other"
  // but keeps its number, so org.example.Mystery with 77 reads "(other, 77)".
  const auto code = ConnectionErrorCode::from(error);
  return std::string(texts::couldNotConnectPrefix) + code.domain + ", " + std::to_string(code.code) +
         std::string(texts::couldNotConnectSuffix);
}

void ShopAppModel::presentError(const std::exception& error) {
  // Stored before publishing, so whatever publish() sets off already finds the code that belongs
  // to the new sentence.
  lastRequestError_ = ConnectionErrorCode::from(error);
  publish(error_, errorSentence(error));
}

void ShopAppModel::presentError(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind the pointer is recovered. The pointer must not be null,
    // which std::rethrow_exception does not allow.
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    presentError(failure);
  } catch (...) {
    // Not an exception of ours or of the library: reported as the unknown error it is.
    presentError(PlatformError(ConnectionErrorCode::otherDomain, 1));
  }
}

}  // namespace tovel
