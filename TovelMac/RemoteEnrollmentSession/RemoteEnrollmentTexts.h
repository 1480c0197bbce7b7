/*
 * Holds the wording of a remote setup as compile-time string views: progress lines, prompts, error
 * sentences and a fallback device name. Some are literals written here, others are aliases of the
 * Linux wording table, so a change in that table shows up here without an edit. The views point at
 * text with static storage, so they may be kept without copying the characters.
 */
#pragma once

#include <string_view>

#include "TovelMac/Texts/LinuxWording.h"

namespace tovel::remote_enrollment_texts {

// Every sentence a remote setup shows, in one place; those that name this computer come
// from the table of Linux wording.
inline constexpr std::string_view unsignedBuild = "Install the signed Halcyra Tovel app to use remote setup.";
// The escape is one ellipsis character but several bytes: in UTF-8 this text has 21 characters and
// a size() of 23, so size() is no measure of its width on screen.
inline constexpr std::string_view contacting = "Contacting your shop\u2026";
// The initializer of a constexpr view must itself be a constant expression, so the entry in the
// wording table has to stay constexpr too.
inline constexpr std::string_view failedSaved = linuxwording::remoteKeysSaved;
inline constexpr std::string_view stillWaiting = linuxwording::remoteStillWaiting;
inline constexpr std::string_view opening = "Opening your private setup connection\u2026";
inline constexpr std::string_view signIn = "Sign in with your existing shop password.";
inline constexpr std::string_view createAccount = "Create your shop account.";
inline constexpr std::string_view requestSaved = "Your account request is saved. Waiting for shop approval\u2026";
inline constexpr std::string_view verifyingAccount = "Verifying your shop account\u2026";
inline constexpr std::string_view savingRequest = "Saving your account request\u2026";
inline constexpr std::string_view requestReceived = linuxwording::remoteRequestReceived;
inline constexpr std::string_view submitAgain =
    "Check approval before submitting again if the connection was interrupted.";
inline constexpr std::string_view approved = linuxwording::remoteApproved;
inline constexpr std::string_view paused = "Setup paused. Your invitation is saved.";

// Error sentences, chosen by the kind of error.
inline constexpr std::string_view expiredInvitation =
    "The setup invitation expired. Ask your administrator to review your saved request.";
inline constexpr std::string_view revokedDevice = "This setup access was revoked. Ask your administrator to review it.";
inline constexpr std::string_view notApproved =
    "The shop has not approved this setup request. Ask your administrator to check the invitation.";
// Offers another try, unlike the sentences above for an expired, revoked or unapproved setup,
// which send the user to the administrator.
inline constexpr std::string_view notCompleted =
    "The shop setup connection could not be completed. Check approval or try again.";
inline constexpr std::string_view unavailable =
    "The shop setup connection is unavailable. Check your internet connection and try again.";

// A refusal of the onboarding interface without a text of its own.
inline constexpr std::string_view refusedWithoutText = "The shop could not complete this setup request.";

inline constexpr std::string_view fallbackDeviceName = linuxwording::fallbackDeviceName;

}  // namespace tovel::remote_enrollment_texts
