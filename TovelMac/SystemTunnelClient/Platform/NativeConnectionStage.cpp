/*
 * Maps each connection stage to the sentence shown for it, and back, through one table. Both
 * directions use the same entries, so the sentences double as keys: rewording one changes which
 * text nativeConnectionStage accepts, and two stages with equal sentences could not be told apart.
 */
#include "TovelMac/SystemTunnelClient/Platform/NativeConnectionStage.h"

#include "TovelCore/Foundation/CaseNames.h"
#include "TovelMac/Texts/LinuxWording.h"

namespace tovel {
namespace {

// The sentences the window shows; a stage is made from nothing but its exact sentence.
constexpr CaseNames<NativeConnectionStage, 7> texts{{{
    {NativeConnectionStage::checkingComponent, linuxwording::checkingComponent},
    {NativeConnectionStage::needsApproval, linuxwording::needsApprovalStage},
    {NativeConnectionStage::stoppingPrevious, "Finishing the previous VPN session\u2026"},
    {NativeConnectionStage::authorizingKey, linuxwording::authorizingKeyStage},
    {NativeConnectionStage::savingConfiguration, "Saving the shop\u2019s VPN configuration\u2026"},
    {NativeConnectionStage::startingComponent, "Starting the VPN component\u2026"},
    {NativeConnectionStage::checkingShop, "Checking the encrypted connection to this shop\u2026"},
}}};

}  // namespace

std::string_view rawValue(NativeConnectionStage stage) { return texts.nameOf(stage); }
// For example, "Starting the VPN component" followed by three dots in place of U+2026 gives none.
std::optional<NativeConnectionStage> nativeConnectionStage(std::string_view text) { return texts.valueOf(text); }
std::ostream& operator<<(std::ostream& out, NativeConnectionStage stage) { return out << rawValue(stage); }

}  // namespace tovel
