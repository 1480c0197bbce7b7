#pragma once

// Every sentence the model shows, in one table. The wording is the product's own; where
// it would name a place or thing of another desktop platform it names the Linux
// counterpart instead ("this computer", the system's authentication prompt, installing
// from the package).

#include <string_view>

namespace tovel::texts {

// Busy texts and notices of the actions.
inline constexpr std::string_view workingWithShop = "Working with this shop\u2026";
inline constexpr std::string_view checkingComponent = "Checking the Linux VPN component\u2026";
inline constexpr std::string_view finishingPreviousSession = "Finishing the previous VPN session\u2026";
inline constexpr std::string_view componentReady = "This computer's VPN component is ready.";
inline constexpr std::string_view stoppedWaitingForSetup = "Stopped waiting for VPN setup. You can return to it later.";
inline constexpr std::string_view disconnected = "Disconnected.";
inline constexpr std::string_view reportCopied =
    "Connection report copied. It contains no passwords, private keys or account sessions.";

// Adding a shop.
inline constexpr std::string_view shopSaved =
    "Shop saved. For first-time access away from the shop, ask your administrator for a remote invitation.";

// Forgetting a shop.
inline constexpr std::string_view forgetShopQuestion = "Forget this shop?";
inline constexpr std::string_view forgetShopExplanation =
    "This disconnects its VPN and removes this computer's saved shop and device key. Your administrator must still "
    "revoke the old device in Kestrine. Adding the shop again creates a new request.";
inline constexpr std::string_view forgetShopButton = "Forget shop";
inline constexpr std::string_view cancelButton = "Cancel";
inline constexpr std::string_view shopForgotten = "Shop forgotten. Host-side revocation is managed by its administrator.";

// Names and row statuses of the shop list.
inline constexpr std::string_view savedShop = "Saved shop";
inline constexpr std::string_view remoteAccountSetup = "Remote account setup";
inline constexpr std::string_view readyToRequestAccess = "Ready to request access";
inline constexpr std::string_view accessRevoked = "Access revoked";
inline constexpr std::string_view approvedNotConnected = "Approved \u00b7 Not connected";
inline constexpr std::string_view awaitingApproval = "Awaiting approval";

// Connection statuses.
inline constexpr std::string_view notConnected = "Not connected";
inline constexpr std::string_view connecting = "Connecting\u2026";
inline constexpr std::string_view checkingShopService = "Checking shop service\u2026";
inline constexpr std::string_view connectedSignInRequired = "Connected \u00b7 Sign in to Halcyra";
inline constexpr std::string_view connectedSignedIn = "Connected \u00b7 Signed in";
inline constexpr std::string_view checkingConnection = "Checking connection\u2026";
inline constexpr std::string_view disconnecting = "Disconnecting\u2026";
inline constexpr std::string_view revokedDisconnecting = "Access revoked \u00b7 Disconnecting\u2026";
inline constexpr std::string_view needsAttention = "Connection needs attention";

// Error sentences.
inline constexpr std::string_view untrustedSite =
    "The shop fingerprint did not match. Confirm it with your administrator.";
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
inline constexpr std::string_view requestNotCompletedPrefix = "This shop request could not be completed (";
inline constexpr std::string_view requestNotCompletedSuffix = ").";
inline constexpr std::string_view unsupportedLocation =
    "Quit Halcyra Tovel, install it from its package and open that installed copy, then try again.";
inline constexpr std::string_view handoffFailed =
    "The Linux VPN component could not unlock this connection. Try Connect again; if it repeats, copy the "
    "connection report for the administrator.";
inline constexpr std::string_view couldNotConnectPrefix = "The VPN could not connect (";
inline constexpr std::string_view couldNotConnectSuffix = "). Copy the connection report for the administrator.";

}  // namespace tovel::texts
