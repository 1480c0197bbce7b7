#pragma once

#include <string_view>

#include "host/cmd/halcyra-tunnel-engine/EngineDocuments.h"

namespace engine {

// Reads the counters out of a configuration get text: "rx_bytes" and "tx_bytes" are summed
// over every peer, the last "last_handshake_time_sec" wins. Lines that are not a key, "="
// and a signed 64-bit decimal value are skipped. The transport state is left empty.
TunnelStatistics publicStats(std::string_view getText);

}  // namespace engine
