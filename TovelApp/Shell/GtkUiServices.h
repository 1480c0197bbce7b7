#pragma once

#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "TovelApp/ShopView/UiServices.h"

namespace tovel {

// The desktop services of the window on GTK 4: native file panels, modal message
// dialogs, the display's clipboard, windows of their own and the shop console in the
// embedded browser. Main thread only.
class GtkUiServices final : public UiServices {
 public:
  // `parent` gives the window that panels and alerts belong to (may give null);
  // `approvalPrompt` asks the system for the tunnel service's approval again.
  GtkUiServices(std::function<GtkWindow*()> parent, std::function<void()> approvalPrompt);

  co::Task<std::optional<std::filesystem::path>> chooseFile(OpenPanel panel) override;
  co::Task<std::size_t> alert(Alert alert) override;
  void copyText(const std::string& text) override;
  std::shared_ptr<UiWindow> openWindow(WindowRequest request) override;
  std::shared_ptr<ShopConsole> makeShopConsole(const ShopBootstrap& setup,
                                               std::function<void(const std::string&)> onDownloadStatus) override;
  void openSystemSettings() override;

  void setApprovalPrompt(std::function<void()> prompt) { approvalPrompt_ = std::move(prompt); }

 private:
  std::function<GtkWindow*()> parent_;
  std::function<void()> approvalPrompt_;
};

// A modal alert; `answered` gets the index of the button chosen, the last one when the
// dialog is dismissed (the cancelling button comes last).
void showAlert(GtkWindow* parent, const UiServices::Alert& alert, std::function<void(std::size_t)> answered);

}  // namespace tovel
