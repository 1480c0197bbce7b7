#include "TovelTunnelProvider/testing/ServiceRequests.h"

#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"

namespace tovel::testsupport {

nlohmann::json request(int socket, const nlohmann::json& frame,
                       std::optional<std::chrono::steady_clock::time_point> wholeBy) {
  try {
    // A service that has turned the connection away may have closed it before this
    // write; what it said is still there to read.
    writeServiceFrame(socket, frame);
  } catch (const ServiceFrameError&) {
  }
  try {
    const auto reply = readServiceFrame(socket, std::nullopt, wholeBy);
    return reply ? *reply : nlohmann::json(nullptr);
  } catch (const ServiceFrameError&) {
    return nullptr;
  }
}

std::int64_t refusalCode(const nlohmann::json& frame) {
  if (!frame.is_object() || !frame.contains("refused")) return 0;
  const auto& refused = frame["refused"];
  if (!refused.is_object() || refused.value("domain", "") != ServiceRefusal::domain || !refused["code"].is_number_integer()) {
    return -1;
  }
  return refused["code"].get<std::int64_t>();
}

}  // namespace tovel::testsupport
