/*
 * Converts a receipt to and from a JSON object that nests its two signed documents, leaving the
 * form of each document to SignedDocument.
 */
#include "TovelCore/Remote/RemoteEmployeeReceipt.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {

nlohmann::json RemoteEmployeeReceipt::toJson() const {
  return {{"invitation", invitation.toJson()}, {"decision", decision.toJson()}};
}

RemoteEmployeeReceipt RemoteEmployeeReceipt::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  // Read before the decision, so a fault here is reported first.
  auto invitation = SignedDocument::fromJson(reader.requiredObject("invitation"));
  return RemoteEmployeeReceipt{std::move(invitation), SignedDocument::fromJson(reader.requiredObject("decision"))};
}

// Prints a fixed text, keeping document contents out of logs.
std::ostream& operator<<(std::ostream& out, const RemoteEmployeeReceipt&) {
  return out << "RemoteEmployeeReceipt(<redacted>)";
}

}  // namespace tovel
