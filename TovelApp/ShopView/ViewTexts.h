#pragma once

#include <string_view>

// The views' sentences that name a place or thing of another desktop, in their Linux
// wording; every other text of the views stands where it is used.
namespace tovel::viewtexts {

inline constexpr std::string_view deviceKeyHeading = "This computer's device key";
inline constexpr std::string_view requestAccessLead = "Sign in to this shop and request access for this computer.";
inline constexpr std::string_view pendingApproval =
    "Your shop administrator can approve this computer in Kestrine \u2192 Tovel.";
inline constexpr std::string_view componentMissing =
    "The signed VPN component must be installed before this computer can connect.";
inline constexpr std::string_view vpnCardHeading = "Set up this computer's VPN";
inline constexpr std::string_view vpnCardText =
    "Linux needs your permission to use Halcyra's VPN component. This step does not connect to a shop.";
inline constexpr std::string_view vpnApprovalHint =
    "Approve the Halcyra Packet Tunnel service in the system's authentication prompt.";
inline constexpr std::string_view openApprovalPrompt = "Show approval prompt";
inline constexpr std::string_view remoteFormNote =
    "Your password is sent privately to this shop. Your administrator approves your account and this computer "
    "before Console access is enabled.";
inline constexpr std::string_view remoteClosingNote =
    "You can close the app and return later. This computer's saved invitation and device keys stay on this "
    "computer.";

}  // namespace tovel::viewtexts
