#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "TovelCore/Session/ConnectionEvent.h"
#include "TovelCore/Session/ConnectionPhase.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Pairing/PairedSite.h"
#include "common/Uuid.h"

namespace tovel {

// One shop's connection: its phase, the running attempt and the evidence behind the
// phase. The time limits make `ready` mean a tunnel handshake at most two minutes old
// and a service check at most thirty seconds old.
struct ConnectionState {
  static constexpr std::int64_t maximumObservationAge = 30;
  static constexpr std::int64_t maximumHandshakeAge = 120;
  static constexpr std::int64_t maximumServiceAge = 30;

  ConnectionPhase phase = ConnectionPhase::unpaired;
  std::optional<halcyra::Uuid> attempt;
  std::optional<std::int64_t> handshakeAt;
  std::optional<std::int64_t> serviceAt;
  // Service evidence must name exactly this origin.
  std::optional<std::string> origin;
  std::optional<DeviceAuthorization> authorization;
  // The running attempt failed, so its stop ends in `failed`.
  bool failedWhileActive = false;

  // The state a shop starts in: unpaired without a site, else the phase its
  // authorization gives, with the origin of its configuration.
  static ConnectionState initial(const PairedSite* site = nullptr);

  // Applies the event on a copy and keeps the copy only when the event is accepted;
  // a refusal throws its TovelError and leaves the state exactly as it was.
  // newAttempt is used only by `begin`.
  void apply(const ConnectionEvent& event, std::int64_t now, const halcyra::Uuid& newAttempt);

  // Both kinds of evidence are recent and none lies in the future.
  bool isEvidenceFresh(std::int64_t now) const;

  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

std::ostream& operator<<(std::ostream& out, const ConnectionState& state);

}  // namespace tovel
