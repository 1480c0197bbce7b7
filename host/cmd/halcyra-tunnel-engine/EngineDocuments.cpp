/*
 * Turns replies, failures and statistics into the JSON texts that the C interface returns. Each
 * text has a private struct whose jsonFields gives the key names and their order; the public
 * functions fill one and encode it. Functions whose documents carry data from a session may return
 * nothing, while those built from fixed words return a plain string.
 */
#include "host/cmd/halcyra-tunnel-engine/EngineDocuments.h"

#include "common/CaseNames.h"
#include "host/internal/common/Json.h"

namespace engine {
namespace {

// Holds one row for each failure, and the 4 is the number of rows; a new enumerator needs a row
// here and a larger count. C callers see these words, so changing one changes the interface.
constexpr halcyra::CaseNames<BootstrapFailure, 4> failureWords{{{
    {BootstrapFailure::invalidRequest, "invalid_request"},
    {BootstrapFailure::setupStopped, "setup_stopped"},
    {BootstrapFailure::setupRequestFailed, "setup_request_failed"},
    {BootstrapFailure::invalidResponse, "invalid_response"},
}}};

struct RequestReplyDocument {
  std::int64_t status = 0;
  // Encoded as base64, so a reply body may hold any bytes, not just text.
  halcyra::Bytes body;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("status", self.status);
    field("body", self.body);
  }
};

struct FailureReplyDocument {
  // Stays 0 in the replies built here; the word in error is what tells one failure from another.
  std::int64_t status = 0;
  std::string error;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("status", self.status);
    field("error", self.error);
  }
};

// Written from a map, so the keys are declared in byte order.
struct BootstrapStatisticsDocument {
  // Capital letters sort before small ones in byte order ('O' is 0x4F, 'h' is 0x68), which puts
  // this key first.
  bool OSRoutesChanged = false;
  bool handshakeVerified = false;
  bool tlsVerified = false;
  std::string transportState;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("OSRoutesChanged", self.OSRoutesChanged);
    field("handshakeVerified", self.handshakeVerified);
    field("tlsVerified", self.tlsVerified);
    field("transportState", self.transportState);
  }
};

struct StoppedStatisticsDocument {
  // This document is not in byte order: the state comes first, because jsonFields lists it first.
  std::string transportState = "stopped";
  bool OSRoutesChanged = false;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("transportState", self.transportState);
    field("OSRoutesChanged", self.OSRoutesChanged);
  }
};

struct UnavailableStatisticsDocument {
  std::string transportState = "unavailable";

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("transportState", self.transportState);
  }
};

// Written from a map, so the keys are declared in byte order.
struct TunnelStatisticsDocument {
  // The members are filled by position in tunnelStatisticsText, and three of them share a type, so
  // swapping two would compile and report wrong figures.
  std::int64_t lastHandshake = 0;
  std::int64_t receivedBytes = 0;
  std::int64_t sentBytes = 0;
  std::string transportState;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("lastHandshake", self.lastHandshake);
    field("receivedBytes", self.receivedBytes);
    field("sentBytes", self.sentBytes);
    field("transportState", self.transportState);
  }
};

// Fixed documents hold nothing but numbers and fixed words, so they always encode.
std::string encodeFixed(const auto& document) { return common::EncodeJSON(document).value_or(""); }

}  // namespace

std::optional<std::string> requestReplyText(const BootstrapReply& reply) {
  return common::EncodeJSON(RequestReplyDocument{reply.status, reply.body});
}

std::string failureReplyText(BootstrapFailure failure) {
  // The leading 0 is the status; the word comes from the table above.
  return encodeFixed(FailureReplyDocument{0, std::string(failureWords.nameOf(failure))});
}

std::optional<std::string> bootstrapStatisticsText(const BootstrapStatistics& statistics) {
  // The leading false is OSRoutesChanged, which is a constant here and not read from the
  // statistics.
  return common::EncodeJSON(BootstrapStatisticsDocument{false, statistics.handshakeVerified, statistics.tlsVerified,
                                                        statistics.transportState});
}

std::string stoppedStatisticsText() { return encodeFixed(StoppedStatisticsDocument{}); }

std::string unavailableStatisticsText() { return encodeFixed(UnavailableStatisticsDocument{}); }

std::optional<std::string> tunnelStatisticsText(const TunnelStatistics& statistics) {
  return common::EncodeJSON(TunnelStatisticsDocument{statistics.lastHandshake, statistics.receivedBytes,
                                                     statistics.sentBytes, statistics.transportState});
}

}  // namespace engine
