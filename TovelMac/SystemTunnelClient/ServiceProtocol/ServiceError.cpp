/*
 * Turns an exception into the JSON that crosses the service socket and builds a chain of
 * PlatformError back from it. Writing flattens the errors beneath the top one into an array, and
 * reading nests that array again. The exception_ptr overload unwraps its error and hands it to the
 * other one.
 */
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"

#include <vector>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {
nlohmann::json serviceErrorToJson(const std::exception& error) {
  auto value = ConnectionErrorCode::from(error).toJson();
  auto underlying = nlohmann::json::array();
  for (const auto& code : ConnectionErrorCode::underlyingChain(error)) underlying.push_back(code.toJson());
  value["underlying"] = std::move(underlying);
  return value;
}

nlohmann::json serviceErrorToJson(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return serviceErrorToJson(caught);
  } catch (...) {
    // What was thrown is no std::exception, so there is no error to reduce and no chain to walk.
    return {{"domain", ConnectionErrorCode::otherDomain}, {"code", 1}, {"underlying", nlohmann::json::array()}};
  }
}

std::shared_ptr<const PlatformError> serviceErrorFromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto top = ConnectionErrorCode::fromJson(value);
  std::vector<ConnectionErrorCode> chain;
  if (const auto* underlying = reader.optional("underlying")) {
    if (!underlying->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "underlying");
    for (const auto& entry : *underlying) chain.push_back(ConnectionErrorCode::fromJson(entry));
  }
  std::shared_ptr<const PlatformError> below;
  // Each error takes the one below it when it is made, so building starts at the innermost: for
  // [A, B], B is made first, then A over B, then the top over A.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    below = std::make_shared<PlatformError>(it->domain, it->code, below);
  }
  return std::make_shared<PlatformError>(top.domain, top.code, below);
}

}  // namespace tovel
