/*
 * Gives each VpnStatus its text from one constant table, which the stream output reaches through
 * rawValue.
 */
#include "TovelMac/SystemTunnelClient/ServiceProtocol/VpnStatus.h"

#include "TovelCore/Foundation/CaseNames.h"

namespace tovel {
namespace {

// One row for each of the six enumerators; a status added to the enum needs a row here and the
// count raised.
constexpr CaseNames<VpnStatus, 6> names{{{
    {VpnStatus::invalid, "invalid"},
    {VpnStatus::disconnected, "disconnected"},
    {VpnStatus::connecting, "connecting"},
    {VpnStatus::connected, "connected"},
    {VpnStatus::reasserting, "reasserting"},
    {VpnStatus::disconnecting, "disconnecting"},
}}};

}  // namespace

std::string_view rawValue(VpnStatus status) { return names.nameOf(status); }
std::ostream& operator<<(std::ostream& out, VpnStatus status) { return out << rawValue(status); }

}  // namespace tovel
