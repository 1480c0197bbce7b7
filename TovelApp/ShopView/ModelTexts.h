/*
 * Holds wording that is fixed at compile time, with no code to run. Each text defined here is an
 * inline constexpr view of a literal, so the source files that include the header share one object
 * and nothing is allocated for it. The using lines bring names from the Linux table into this
 * namespace, so callers reach both kinds in the same way. Tests compare against these names too,
 * so a rewording here needs no change there.
 */
#pragma once

// Every sentence the model shows, in one table; those that name this computer or its
// system come from the table of Linux wording.

#include <string_view>

#include "TovelMac/Texts/LinuxWording.h"

namespace tovel::texts {

// Busy texts and notices of the actions.
inline constexpr std::string_view workingWithShop = "Working with this shop\u2026";
using linuxwording::checkingComponent;
inline constexpr std::string_view finishingPreviousSession = "Finishing the previous VPN session\u2026";
using linuxwording::componentReady;
inline constexpr std::string_view stoppedWaitingForSetup = "Stopped waiting for VPN setup. You can return to it later.";
inline constexpr std::string_view disconnected = "Disconnected.";

// Connecting.
inline constexpr std::string_view checkingLocalNetwork = "Checking this shop on your local network\u2026";
using linuxwording::approveTunnelService;
// The second sentence is a promise about the report's contents, so whatever is added to the
// connection report has to keep it true.
inline constexpr std::string_view reportCopied =
    "Connection report copied. It contains no passwords, private keys or account sessions.";

// Adding a shop.
inline constexpr std::string_view shopSaved =
    "Shop saved. For first-time access away from the shop, ask your administrator for a remote invitation.";

// Requesting access, importing an approval and the remote setup's approval.
inline constexpr std::string_view requestSent = "Request sent. Your administrator can approve it in Tovel.";
inline constexpr std::string_view approvalRefreshed = "Device approval refreshed.";
inline constexpr std::string_view approvalImported = "Signed approval imported.";
// Another name for the Linux table's sentence: the view is copied, its characters are not, so the
// wording is changed in that table.
inline constexpr std::string_view remoteApproved = linuxwording::remoteApprovedConnect;
// The name a computer without one is enrolled under.
using linuxwording::fallbackDeviceName;

// Forgetting a shop.
inline constexpr std::string_view forgetShopQuestion = "Forget this shop?";
using linuxwording::forgetShopExplanation;
inline constexpr std::string_view forgetShopButton = "Forget shop";
inline constexpr std::string_view cancelButton = "Cancel";
inline constexpr std::string_view shopForgotten = "Shop forgotten. Host-side revocation is managed by its administrator.";

// Names and row statuses of the shop list.
inline constexpr std::string_view savedShop = "Saved shop";
inline constexpr std::string_view remoteAccountSetup = "Remote account setup";
inline constexpr std::string_view readyToRequestAccess = "Ready to request access";
inline constexpr std::string_view accessRevoked = "Access revoked";
// The status of the preview's approved sample shop. The escape is a middle dot.
inline constexpr std::string_view approvedNotConnected = "Approved \u00b7 Not connected";
// The status of the preview's other sample, whose invitation was accepted but which has no
// decision yet.
inline constexpr std::string_view awaitingApproval = "Awaiting approval";

// Connection statuses.
inline constexpr std::string_view notConnected = "Not connected";
// The escape is a single ellipsis character of three bytes in UTF-8, so this view has a size of 13
// for 11 characters shown.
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
using linuxwording::futureInvitation;
using linuxwording::cleanupRequired;
using linuxwording::restartRequired;
using linuxwording::componentApprovalRequired;
using linuxwording::componentActivationTimedOut;
// Opens a bracket that the suffix below closes, so the two change together: around a detail of 42
// they end the sentence with "(42).".
inline constexpr std::string_view requestNotCompletedPrefix = "This shop request could not be completed (";
inline constexpr std::string_view requestNotCompletedSuffix = ").";
using linuxwording::unsupportedLocation;
using linuxwording::handoffFailed;
using linuxwording::startNotAuthorised;
using linuxwording::tunnelServiceRefusedAccount;
using linuxwording::tunnelServiceAccountOverShare;
using linuxwording::tunnelServiceFull;
using linuxwording::tunnelServiceAccountUnknown;
// The detail goes between this and the suffix, which closes the bracket, ends the sentence and
// adds the next one.
inline constexpr std::string_view couldNotConnectPrefix = "The VPN could not connect (";
inline constexpr std::string_view couldNotConnectSuffix = "). Copy the connection report for the administrator.";

}  // namespace tovel::texts
