#pragma once

#include <string_view>

// Every sentence whose wording names this computer, its system or its desktop: one
// table, so the Linux wording is read and changed in one place. Where the product's
// sentences would name another platform's machine, settings or install step, these name
// the Linux counterpart: "this computer", the system's authentication prompt that
// approves the tunnel service, installing from the package. The tables beside the code
// that shows them take their sentences from here.
namespace tovel::linuxwording {

// The model's busy texts, notices and error sentences.
inline constexpr std::string_view checkingComponent = "Checking the Linux VPN component\u2026";
inline constexpr std::string_view componentReady = "This computer's VPN component is ready.";
inline constexpr std::string_view forgetShopExplanation =
    "This disconnects its VPN and removes this computer's saved shop and device key. Your administrator must still "
    "revoke the old device in Kestrine. Adding the shop again creates a new request.";
inline constexpr std::string_view futureInvitation =
    "This computer and the shop host have different clocks. Enable automatic date and time on both, then refresh "
    "this request.";
inline constexpr std::string_view cleanupRequired =
    "Linux has not finished stopping the VPN. Copy the connection report so your administrator can check the "
    "cleanup step.";
inline constexpr std::string_view restartRequired =
    "Restart this computer to finish installing the VPN component, then connect again.";
inline constexpr std::string_view componentApprovalRequired =
    "Linux is still waiting for VPN approval. Approve the Halcyra Packet Tunnel service in the system's "
    "authentication prompt, then choose Set up VPN again.";
inline constexpr std::string_view componentActivationTimedOut =
    "Linux did not finish setting up the VPN component. Try Set up VPN again; if it repeats, copy the connection "
    "report.";
// Shown while a connection waits for the user to approve the tunnel service.
inline constexpr std::string_view approveTunnelService =
    "In the system's authentication prompt, approve the Halcyra Packet Tunnel service so Halcyra Tovel can connect.";
inline constexpr std::string_view unsupportedLocation =
    "Quit Halcyra Tovel, install it from its package and open that installed copy, then try again.";
// The notice of a remote setup's approval.
inline constexpr std::string_view remoteApprovedConnect = "Your shop approved this computer. Connect to open Halcyra.";
// A start refused because the user is not in the tunnel service's group, or is in it
// only since this desktop session began: a session keeps the groups of its login.
inline constexpr std::string_view startNotAuthorised =
    "Starting a VPN on this computer needs membership of the group halcyra-tovel. If you were added to it "
    "recently, log out and log in again so that it counts, then try again.";
// The tunnel service's socket refused this user's account.
inline constexpr std::string_view tunnelServiceRefusedAccount =
    "Your account may not use the Linux VPN component. Ask an administrator to add you to the group "
    "halcyra-tovel, then log out and back in so that it counts.";
// The tunnel service turned the connection away: the account holds all the connections it
// may, every connection that accounts share is taken, or it could not tell the account.
inline constexpr std::string_view tunnelServiceAccountOverShare =
    "Your account already holds every connection it may open to the Linux VPN component. Quit Halcyra Tovel in "
    "your other sessions on this computer, then try again.";
inline constexpr std::string_view tunnelServiceFull =
    "The Linux VPN component is serving as many connections as it can. Try again in a moment; if it repeats, ask "
    "an administrator to check it.";
inline constexpr std::string_view tunnelServiceAccountUnknown =
    "The Linux VPN component could not tell which account this connection came from. Try again; if it repeats, "
    "copy the connection report for the administrator.";
inline constexpr std::string_view handoffFailed =
    "The Linux VPN component could not unlock this connection. Try Connect again; if it repeats, copy the "
    "connection report for the administrator.";

// The views.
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

// The remote setup.
inline constexpr std::string_view remoteKeysSaved = "Your invitation and this computer's keys are saved.";
inline constexpr std::string_view remoteStillWaiting =
    "Waiting for your administrator to approve your account and this computer\u2026";
inline constexpr std::string_view remoteRequestReceived =
    "Account request received. Waiting for your administrator to approve this computer\u2026";
inline constexpr std::string_view remoteApproved = "Your shop approved this computer. You can now connect.";
// The device name a shop sees when the computer has none.
inline constexpr std::string_view fallbackDeviceName = "Linux";

// The tunnel client's stages.
inline constexpr std::string_view needsApprovalStage =
    "Waiting for approval in the system\u2019s authentication prompt\u2026";
inline constexpr std::string_view authorizingKeyStage = "Unlocking this computer\u2019s shop key\u2026";

// The key store's failure, around the secret store's status number.
inline constexpr std::string_view keyAccessFailedPrefix =
    "The VPN component could not access this computer's shop key (secret store ";
inline constexpr std::string_view keyAccessFailedSuffix = ").";

}  // namespace tovel::linuxwording
