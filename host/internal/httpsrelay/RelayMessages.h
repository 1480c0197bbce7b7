/*
 * Defines the JSON bodies of an approval and of the data calls that follow it. An approval runs
 * from the policy through the start request and the proof to an offer, with State reporting
 * progress; after that RelayRequest and RelayReply carry the frames. Each record lists its fields
 * once in jsonFields, which the JSON code walks with a visitor, so a member missing from that list
 * does not travel.
 */
#pragma once

// What the relay client and the coordination service's "/v4/relay/" interface exchange.
// Every reply is read strictly.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "host/internal/common/Json.h"
#include "host/internal/traversal/IntroductionDocument.h"
#include "host/internal/traversal/IntroductionIdentity.h"
#include "host/internal/traversal/IntroductionMessages.h"

namespace engine::httpsrelay {

// A data call: this side's credential, a sequence number and frames.
struct RelayRequest {
  std::string siteID;
  std::string sessionID;
  std::string side;
  std::string token;
  // The reply has a sequence of its own, and a wrong one ends the connection.
  std::uint64_t sequence = 0;
  std::vector<halcyra::Bytes> packets;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("siteID", self.siteID);
    field("sessionID", self.sessionID);
    field("side", self.side);
    field("token", self.token);
    field("sequence", self.sequence);
    // A call without frames leaves the key out instead of sending an empty array.
    field("packets", self.packets, common::omitEmpty);
  }
  // Prints a fixed text because the record holds a token, which would otherwise reach logs and
  // test failure messages.
  friend std::ostream& operator<<(std::ostream& out, const RelayRequest&) { return out << "<private relay request>"; }
};

struct RelayReply {
  std::uint64_t sequence = 0;
  std::vector<halcyra::Bytes> packets;
  // Comes with each data reply, so ordinary traffic renews the grant without a separate call.
  traversal::IntroductionDocument grant;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("sequence", self.sequence);
    field("packets", self.packets, common::omitEmpty);
    field("grant", self.grant);
  }
};

// The reply of the device poll.
struct State {
  std::string phase;
  // Both documents are optional, so a poll can report a phase without either; an offer counts only
  // after the proof.
  std::optional<traversal::IntroductionDocument> challenge;
  std::optional<traversal::IntroductionDocument> offer;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("phase", self.phase);
    field("challenge", self.challenge);
    field("offer", self.offer);
  }
  friend std::ostream& operator<<(std::ostream& out, const State&) {
    return out << "<private relay introduction state>";
  }
};

struct PolicyRequest {
  std::string siteID;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("siteID", self.siteID);
  }
};

struct PolicyReply {
  traversal::IntroductionDocument document;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("document", self.document);
  }
};

struct RelayStartRequest {
  std::string admissionToken;
  // The request has a field for the digest of the client token and none for the token itself.
  std::string clientTokenSHA256;
  traversal::IntroductionIdentity identity;
  std::string policyNonce;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("admissionToken", self.admissionToken);
    field("clientTokenSHA256", self.clientTokenSHA256);
    field("identity", self.identity);
    field("policyNonce", self.policyNonce);
  }
};

// The ticket of an approval and the body that names it: the same records as an
// introduction's.
using RelayTicket = traversal::IntroductionTicket;
using RelayTicketRequest = traversal::IntroductionTicketRequest;

struct RelayProofRequest {
  halcyra::Bytes proof;
  std::string requestID;
  std::string token;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("proof", self.proof);
    field("requestID", self.requestID);
    field("token", self.token);
  }
};

}  // namespace engine::httpsrelay
