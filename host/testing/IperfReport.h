#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace engine::testing {

// What an iperf3 client reported with -J about a finished transfer.
struct IperfTransfer {
  double receivedBitsPerSecond = 0;
  double receivedBytes = 0;
};

// Reads an iperf3 -J report. iperf3 3.12 exits 0 even when it could not reach its
// server, so a report without totals, or with an "error", is the failure: its error
// text (or a description of what is missing) comes back instead of a transfer.
std::variant<IperfTransfer, std::string> readIperfReport(std::string_view json);

// The transfer of a report that has one.
std::optional<IperfTransfer> finishedTransfer(std::string_view json);

}  // namespace engine::testing
