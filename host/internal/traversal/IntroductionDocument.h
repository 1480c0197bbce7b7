#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

#include "common/Bytes.h"
#include "host/internal/common/Error.h"
#include "host/internal/common/Json.h"

namespace engine::traversal {

// The carrier of every signed document the engine reads: a JSON payload and an
// Ed25519 signature by the shop's root key.
struct IntroductionDocument {
  halcyra::Bytes payload;
  halcyra::Bytes signature;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("payload", self.payload);
    field("signature", self.signature);
  }

  friend bool operator==(const IntroductionDocument&, const IntroductionDocument&) = default;
  friend std::ostream& operator<<(std::ostream& out, const IntroductionDocument&) {
    return out << "<short-lived signed introduction>";
  }
};

inline constexpr std::size_t introductionMaximumPayload = 24576;

// Every signature the engine checks is over the version 2 signing input.
inline constexpr std::int64_t introductionSigningVersion = 2;

// The signature check alone: the root key strict standard base64 of 32 bytes, a payload
// of at most 24576 bytes, a 64-byte signature that verifies over the signing input of
// the label. Fails with shop_introduction_unavailable.
common::Status verifyIntroductionSignature(const IntroductionDocument& document, std::string_view rootKey,
                                           std::string_view label);

// The signature check, then strict decoding of the payload into the target.
template <common::JsonRecord T>
common::Status VerifyIntroduction(const IntroductionDocument& document, std::string_view rootKey,
                                  std::string_view label, T& target) {
  if (auto status = verifyIntroductionSignature(document, rootKey, label); !status) return status;
  if (!common::DecodeStrictJSON(document.payload, target)) return common::errors::shopIntroductionUnavailable;
  return {};
}

}  // namespace engine::traversal
