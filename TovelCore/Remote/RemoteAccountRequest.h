#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Remote/RemoteAccountPurpose.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// The capability key's signature on one account call of a remote setup (challenge,
// create, status). It carries only the digest of the call's fields; the caller
// sends the fields beside it.
struct RemoteAccountRequest {
  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::string_view signedTextLabel = "Halcyra Tovel/v3/remote-account-request";
  static constexpr std::size_t maximumFieldSize = 1024;

  std::int64_t version = currentVersion;
  RemoteAccountPurpose purpose = RemoteAccountPurpose::status;
  halcyra::Uuid siteID;
  halcyra::Uuid invitationID;
  halcyra::Uuid setupDeviceID;
  halcyra::Uuid deviceID;
  std::string nonce;
  std::int64_t expiresAt = 0;
  std::string payloadSHA256;
  halcyra::Bytes signature;

  // A fresh nonce, expiry now + 60, signed with the key whose seed is the secret.
  // invalidConfiguration for a payload that accountPayload() refuses or when now + 60
  // does not fit a signed 64-bit time; a secret that is no 32-byte seed fails with
  // the platform cryptography's error.
  static RemoteAccountRequest makeSigned(halcyra::ByteSpan capabilitySecret, RemoteAccountPurpose purpose,
                                         const halcyra::Uuid& siteID, const halcyra::Uuid& invitationID,
                                         const halcyra::Uuid& setupDeviceID, const halcyra::Uuid& deviceID,
                                         const std::vector<std::string>& fields, std::int64_t now);

  // The bytes payloadSHA256 covers: the purpose's text and a NUL, then each field as
  // its byte count, ":" and its bytes. invalidConfiguration unless the purpose's
  // number of fields is given (tested first) and none is over 1024 bytes.
  static halcyra::Bytes accountPayload(RemoteAccountPurpose purpose, const std::vector<std::string>& fields);

  // The label, then purpose, the four UUIDs in lower case, nonce, expiry and payload
  // digest, joined by NUL bytes. A request has no rules of its own to test.
  halcyra::Bytes signedBytes() const;

  // UUIDs in lower case, the signature as base64. Reading checks types only.
  nlohmann::json toJson() const;
  static RemoteAccountRequest fromJson(const nlohmann::json& value);

  friend bool operator==(const RemoteAccountRequest&, const RemoteAccountRequest&) = default;
};

std::ostream& operator<<(std::ostream& out, const RemoteAccountRequest& request);

}  // namespace tovel
