#pragma once

// What the introduction client and the coordination service's "/v1/device/" interface
// exchange. Replies are read with the ordinary decoder (keys the record does not declare
// are ignored); the signed offer is read strictly.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/Bytes.h"
#include "host/internal/common/Json.h"
#include "host/internal/traversal/IntroductionDocument.h"
#include "host/internal/traversal/Signal.h"

namespace engine::traversal {

// The reply of start: the running introduction and its credential.
struct IntroductionTicket {
  std::string requestID;
  std::string token;
  std::int64_t expiresAt = 0;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("requestID", self.requestID);
    field("token", self.token);
    field("expiresAt", self.expiresAt);
  }
  friend std::ostream& operator<<(std::ostream& out, const IntroductionTicket&) {
    return out << "<short-lived introduction ticket>";
  }
};

// The reply of poll.
struct IntroductionState {
  std::string phase;
  std::optional<IntroductionDocument> challenge;
  std::optional<IntroductionDocument> offer;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("phase", self.phase);
    field("challenge", self.challenge);
    field("offer", self.offer);
  }
  friend std::ostream& operator<<(std::ostream& out, const IntroductionState&) {
    return out << "<short-lived introduction state>";
  }
};

// The payload signed with "connection-offer": the host's signal for this device's.
struct IntroductionOffer {
  std::int64_t version = 0;
  std::string requestID;
  std::string clientSHA256;
  Signal signal;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("requestID", self.requestID);
    field("clientSHA256", self.clientSHA256);
    field("signal", self.signal);
  }
};

struct IntroductionStartRequest {
  std::string deviceID;
  std::string publicKey;
  std::string siteID;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("deviceID", self.deviceID);
    field("publicKey", self.publicKey);
    field("siteID", self.siteID);
  }
};

// The body of poll and close.
struct IntroductionTicketRequest {
  std::string requestID;
  std::string token;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("requestID", self.requestID);
    field("token", self.token);
  }
};

struct IntroductionProofRequest {
  std::string requestID;
  std::string token;
  halcyra::Bytes proof;
  // The device's signal exactly as it was hashed and proved.
  common::RawJSON signal;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("requestID", self.requestID);
    field("token", self.token);
    field("proof", self.proof);
    field("signal", self.signal);
  }
};

}  // namespace engine::traversal
