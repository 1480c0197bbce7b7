/*
 * Builds the record of one step of the local-path check and moves it to and from JSON. make clamps
 * the attempts and lets recordError reduce the exception to a code and at most one case word;
 * toJson leaves out what is unset, and fromJson takes a stored record back without clamping or
 * checking the words. The stage table serves both directions, so renaming an entry makes records
 * stored under the old name unreadable.
 */
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalPathSelection.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CaseNames.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"

namespace tovel {
namespace {

constexpr CaseNames<LocalPathStage, 4> stageNames({{
    {LocalPathStage::noPhysicalCandidate, "noPhysicalCandidate"},
    {LocalPathStage::checkingHTTPS, "checkingHTTPS"},
    {LocalPathStage::verified, "verified"},
    {LocalPathStage::httpsRejected, "httpsRejected"},
}});

constexpr CaseNames<ShopHTTPError::Case, 3> httpFailureWords({{
    {ShopHTTPError::Case::unavailable, "unavailable"},
    {ShopHTTPError::Case::invalidResponse, "invalidResponse"},
    {ShopHTTPError::Case::rejected, "rejected"},
}});

// Sets the code for whatever error comes, a word only for the two known types. Rethrowing is how
// the type behind an exception_ptr is learned; the pointer must not be null, which make checks
// before calling.
void recordError(LocalPathSelection& selection, std::exception_ptr error) {
  selection.failure = ConnectionErrorCode::from(error);
  try {
    // An error of neither known type ends in the empty handler: it adds no word and must not
    // escape from make.
    std::rethrow_exception(error);
  } catch (const TovelError& tovelError) {
    selection.connectFailure = std::string(tovelError.rawValue());
  } catch (const ShopHTTPError& httpError) {
    selection.httpFailure = std::string(httpFailureWords.nameOf(httpError.errorCase()));
  } catch (...) {
  }
}

}  // namespace

std::string_view rawValue(LocalPathStage stage) { return stageNames.nameOf(stage); }
std::ostream& operator<<(std::ostream& out, LocalPathStage stage) { return out << rawValue(stage); }

LocalPathSelection LocalPathSelection::make(const LocalNetworkObservation& network, LocalPathStage stage,
                                            std::int64_t attempts, std::exception_ptr error,
                                            std::optional<ShopTLSObservation> tls) {
  LocalPathSelection selection;
  selection.network = network;
  selection.stage = stage;
  // Given 7 this stores 3, given -1 it stores 0. The type is spelled out because the literal 0 is
  // an int and the other two arguments are 64-bit.
  selection.attempts = std::clamp<std::int64_t>(attempts, 0, maximumAttempts);
  if (error) recordError(selection, error);
  selection.tls = std::move(tls);
  return selection;
}

nlohmann::json LocalPathSelection::toJson() const {
  nlohmann::json out = {
      {"network", network.toJson()},
      {"stage", stageNames.toJson(stage)},
      {"attempts", attempts},
  };
  if (failure) out["failure"] = failure->toJson();
  if (connectFailure) out["connectFailure"] = *connectFailure;
  if (httpFailure) out["httpFailure"] = *httpFailure;
  if (tls) out["tls"] = tls->toJson();
  return out;
}

LocalPathSelection LocalPathSelection::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  LocalPathSelection selection;
  selection.network = LocalNetworkObservation::fromJson(reader.required("network"));
  selection.stage = stageNames.fromJson(reader.required("stage"), "stage");
  selection.attempts = reader.requiredInt64("attempts");
  // A missing key and a JSON null both give a null pointer here, so either leaves failure unset.
  if (const auto* failure = reader.optional("failure")) selection.failure = ConnectionErrorCode::fromJson(*failure);
  selection.connectFailure = reader.optionalString("connectFailure");
  selection.httpFailure = reader.optionalString("httpFailure");
  if (const auto* tls = reader.optional("tls")) selection.tls = ShopTLSObservation::fromJson(*tls);
  return selection;
}

std::ostream& operator<<(std::ostream& out, const LocalPathSelection& selection) {
  return out << selection.toJson().dump();
}

}  // namespace tovel
