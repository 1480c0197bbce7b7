#include <optional>
#include <utility>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel {

co::Task<halcyra::Bytes> SystemTunnelClient::providerMessage(VpnConnection& session, halcyra::Bytes message,
                                                              double timeout, std::exception_ptr* refusal) {
  co::ReplySlot<std::optional<halcyra::Bytes>> slot;
  // Scheduled before the send, so a provider that never answers cannot hold the caller.
  const co::Duration deadline = co::saturatingAdd(clock().continuousNow(), co::durationFromSeconds(timeout));
  auto timeOut = clock().startBackgroundTimer(co::ClockKind::continuous, deadline, [slot] { slot.resolve(std::nullopt); });
  ProviderReply reply = [slot](std::optional<halcyra::Bytes> bytes) { slot.resolve(std::move(bytes)); };
  try {
    session.sendProviderMessage(message, std::move(reply));
  } catch (const std::exception&) {
    // The platform's reason for refusing the send goes only to a caller that asks for it.
    if (refusal != nullptr) *refusal = std::current_exception();
    slot.resolve(std::nullopt);
  }
  std::optional<halcyra::Bytes> answer = co_await slot.wait();
  if (!answer) throw TovelError(TovelError::staleObservation);
  co_return std::move(*answer);
}

}  // namespace tovel
