#include "host/cmd/halcyra-tunnel-engine/EngineDocuments.h"

#include <nlohmann/json.hpp>

#include "common/Base64.h"

namespace engine {
namespace {

const char* failureWord(BootstrapFailure failure) {
  switch (failure) {
    case BootstrapFailure::invalidRequest: return "invalid_request";
    case BootstrapFailure::setupStopped: return "setup_stopped";
    case BootstrapFailure::setupRequestFailed: return "setup_request_failed";
    case BootstrapFailure::invalidResponse: return "invalid_response";
  }
  return "setup_request_failed";
}

}  // namespace

std::string requestReplyText(const BootstrapReply& reply) {
  nlohmann::ordered_json document;
  document["status"] = reply.status;
  document["body"] = halcyra::base64Encode(reply.body);
  return document.dump();
}

std::string failureReplyText(BootstrapFailure failure) {
  nlohmann::ordered_json document;
  document["status"] = 0;
  document["error"] = failureWord(failure);
  return document.dump();
}

std::string bootstrapStatisticsText(const BootstrapStatistics& statistics) {
  nlohmann::json document;  // a map: keys in byte order
  document["OSRoutesChanged"] = false;
  document["handshakeVerified"] = statistics.handshakeVerified;
  document["tlsVerified"] = statistics.tlsVerified;
  document["transportState"] = statistics.transportState;
  return document.dump();
}

std::string stoppedStatisticsText() {
  nlohmann::ordered_json document;
  document["transportState"] = "stopped";
  document["OSRoutesChanged"] = false;
  return document.dump();
}

std::string unavailableStatisticsText() {
  nlohmann::ordered_json document;
  document["transportState"] = "unavailable";
  return document.dump();
}

std::string tunnelStatisticsText(const TunnelStatistics& statistics) {
  nlohmann::json document;  // a map: keys in byte order
  document["lastHandshake"] = statistics.lastHandshake;
  document["receivedBytes"] = statistics.receivedBytes;
  document["sentBytes"] = statistics.sentBytes;
  document["transportState"] = statistics.transportState;
  return document.dump();
}

}  // namespace engine
