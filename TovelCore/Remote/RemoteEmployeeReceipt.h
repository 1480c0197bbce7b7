#pragma once

#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Documents/SignedDocument.h"

namespace tovel {

// What a shop's approval of a remote setup carries: the signed invitation of the
// employee device and the signed decision that approves it, kept exactly as received.
struct RemoteEmployeeReceipt {
  SignedDocument invitation;
  SignedDocument decision;

  nlohmann::json toJson() const;
  static RemoteEmployeeReceipt fromJson(const nlohmann::json& value);

  friend bool operator==(const RemoteEmployeeReceipt&, const RemoteEmployeeReceipt&) = default;
};

std::ostream& operator<<(std::ostream& out, const RemoteEmployeeReceipt& receipt);

}  // namespace tovel
