#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/internal/common/Error.h"
#include "host/internal/common/Json.h"
#include "host/internal/traversal/IntroductionDocument.h"

namespace engine::httpsrelay {

// One admitted identity of a relay policy, by digests only.
struct Admission {
  std::string identitySHA256;
  std::string tokenSHA256;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("identitySHA256", self.identitySHA256);
    field("tokenSHA256", self.tokenSHA256);
  }
  friend bool operator==(const Admission&, const Admission&) = default;
};

// The payload signed with "https-relay-policy-v4": the shop's short-lived permission to
// relay for the identities it admits.
struct Policy {
  std::int64_t version = 0;
  std::string siteID;
  std::string origin;
  std::string hostKey;
  bool enabled = false;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
  std::string nonce;
  std::vector<Admission> admissions;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("siteID", self.siteID);
    field("origin", self.origin);
    field("hostKey", self.hostKey);
    field("enabled", self.enabled);
    field("issuedAt", self.issuedAt);
    field("expiresAt", self.expiresAt);
    field("nonce", self.nonce);
    field("admissions", self.admissions);
  }

  // Every rule but the enabled flag, at now; fails with https_relay_unavailable.
  common::Status Validate(std::int64_t now) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// The signature with the policy label, strict decoding and the policy check.
common::Result<Policy> VerifyPolicy(const traversal::IntroductionDocument& document, std::string_view rootKey,
                                    std::int64_t now);

}  // namespace engine::httpsrelay
