/*
 * Maps the account purposes to their protocol words and back through one table, which the text,
 * JSON and stream forms share, and gives the field count that RemoteAccountRequest checks before
 * it builds a payload.
 */
#include "TovelCore/Remote/RemoteAccountPurpose.h"

#include "TovelCore/Foundation/CaseNames.h"

namespace tovel {
namespace {

// A new purpose needs a row here, a larger count in the type and a case in payloadFieldCount.
constexpr CaseNames<RemoteAccountPurpose, 3> names{{{
    {RemoteAccountPurpose::challenge, "remote-account-challenge"},
    {RemoteAccountPurpose::create, "remote-account-create"},
    {RemoteAccountPurpose::status, "remote-account-status"},
}}};

}  // namespace

std::string_view rawValue(RemoteAccountPurpose purpose) { return names.nameOf(purpose); }

std::optional<RemoteAccountPurpose> remoteAccountPurposeFromRawValue(std::string_view text) {
  return names.valueOf(text);
}

std::size_t payloadFieldCount(RemoteAccountPurpose purpose) {
  switch (purpose) {
    case RemoteAccountPurpose::challenge:
      return 1;
    case RemoteAccountPurpose::create:
      return 3;
    case RemoteAccountPurpose::status:
      return 0;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return 0;
}

nlohmann::json toJson(RemoteAccountPurpose purpose) { return names.toJson(purpose); }

RemoteAccountPurpose remoteAccountPurposeFromJson(const nlohmann::json& value) {
  return names.fromJson(value, "purpose");
}

std::ostream& operator<<(std::ostream& out, RemoteAccountPurpose purpose) { return out << rawValue(purpose); }

}  // namespace tovel
