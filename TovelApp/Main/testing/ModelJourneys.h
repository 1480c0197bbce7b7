#pragma once

// Journeys through the program's own model, storage and secret store, taken on the real
// window as a user takes them. Each prints one line, "check NAME ok" or "check NAME
// failed: WHAT", and goes on past a failed step where it can, so that one run shows
// every step that went wrong.

#include <filesystem>

#include <gtkmm.h>

#include "TovelApp/Shell/AppObserver.h"
#include "TovelApp/ShopView/FoundationView.h"

namespace tovel::testprogram {

struct ModelJourneys {
  Gtk::Window& window;
  FoundationView& view;
  // The journey's own files.
  std::filesystem::path folder;

  // A remote invitation is added with the keyboard, its setup paused while it contacts
  // the shop, failed and paused again, then the shop forgotten: first a Return in the
  // alert, which cancels, then for good; added again, and forgotten again. The storage
  // and the secret store are left for the test to look at.
  void remoteSetup();
  static void prepareRemoteSetup(AppServices& services, const std::filesystem::path& folder);

  // The tunnel service's approval: "Set up VPN" whose authentication prompt goes
  // unanswered until the wait runs out, "Show approval prompt", then "Cancel setup".
  // The prompt stands in for pkexec and ignores SIGTERM.
  void approvalPrompt();
  static void prepareApprovalPrompt(AppServices& services, const std::filesystem::path& folder);
};

}  // namespace tovel::testprogram
