#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/cmd/halcyra-tunnel-engine/BootstrapSession.h"

namespace engine {

enum class BootstrapFailure {
  invalidRequest,
  setupStopped,
  setupRequestFailed,
  invalidResponse,
};

struct TunnelStatistics {
  std::int64_t lastHandshake = 0;
  std::int64_t receivedBytes = 0;
  std::int64_t sentBytes = 0;
  std::string transportState;
};

// The compact JSON texts that cross the C interface. Record documents keep their field
// order; documents written from a map have their keys in byte order.

// nullopt when a text of the document is not UTF-8.
std::optional<std::string> requestReplyText(const BootstrapReply& reply);
std::string failureReplyText(BootstrapFailure failure);
std::optional<std::string> bootstrapStatisticsText(const BootstrapStatistics& statistics);
// For a handle that names no client.
std::string stoppedStatisticsText();
// For statistics that cannot be written.
std::string unavailableStatisticsText();
std::optional<std::string> tunnelStatisticsText(const TunnelStatistics& statistics);

}  // namespace engine
