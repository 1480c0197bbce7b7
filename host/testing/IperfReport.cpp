/*
 * Turns iperf3's JSON text into either a transfer or a reason why there is none. readIperfReport
 * checks each level before it looks inside it and returns at the first problem, and
 * finishedTransfer drops the reason for callers that need only the numbers.
 */
#include "host/testing/IperfReport.h"

#include <nlohmann/json.hpp>

namespace engine::testing {

std::variant<IperfTransfer, std::string> readIperfReport(std::string_view json) {
  // With exceptions turned off, malformed or empty text gives a discarded value instead of a
  // throw.
  const auto report = nlohmann::json::parse(json, nullptr, false);
  if (report.is_discarded() || !report.is_object()) return std::string("not a JSON report");
  // This comes before the totals because an interrupted run can carry both, and its partial totals
  // must not pass as a finished transfer.
  if (const auto error = report.find("error"); error != report.end()) {
    return error->is_string() ? error->get<std::string>() : std::string("an error");
  }
  const auto end = report.find("end");
  if (end == report.end() || !end->is_object()) return std::string("no totals");
  const auto received = end->find("sum_received");
  if (received == end->end() || !received->is_object()) return std::string("no received totals");
  const auto bits = received->find("bits_per_second");
  const auto bytes = received->find("bytes");
  if (bits == received->end() || !bits->is_number() || bytes == received->end() || !bytes->is_number()) {
    return std::string("received totals without rate or size");
  }
  return IperfTransfer{bits->get<double>(), bytes->get<double>()};
}

std::optional<IperfTransfer> finishedTransfer(std::string_view json) {
  auto read = readIperfReport(json);
  if (auto* transfer = std::get_if<IperfTransfer>(&read)) return *transfer;
  return std::nullopt;
}

}  // namespace engine::testing
