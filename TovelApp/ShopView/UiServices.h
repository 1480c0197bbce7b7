#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovelApp/ShopView/ShopConnectionParts.h"
#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelMac/Runtime/Task.h"

namespace tovel {

// A window the model opened (the shop console); kept after the user closes it.
class UiWindow {
 public:
  virtual ~UiWindow() = default;
  virtual void present() = 0;
  virtual void close() = 0;
};

// What the model asks of the desktop. The application gives the GTK implementation;
// tests give a fake (testing/FakeUiServices.h).
class UiServices {
 public:
  virtual ~UiServices() = default;

  struct FileFilter {
    std::string name;
    // Shell patterns such as "*.json"; one of the form "*.ext" matches its extension in
    // any case. The first filter is the panel's current one.
    std::vector<std::string> patterns;
  };
  struct OpenPanel {
    std::string title;
    std::vector<FileFilter> filters;
  };
  // None when the user cancels.
  virtual co::Task<std::optional<std::filesystem::path>> chooseFile(OpenPanel panel) = 0;

  struct Alert {
    std::string message;
    std::string informativeText;
    // The first is the default button, unless it is the destructive one.
    std::vector<std::string> buttons;
    // A button whose action cannot be undone: it is never the default (the last
    // button, which cancels, is), stands after the others and looks destructive.
    std::optional<std::size_t> destructive = std::nullopt;
  };
  // The index of the button chosen.
  virtual co::Task<std::size_t> alert(Alert alert) = 0;

  // Replaces the clipboard's content with plain text.
  virtual void copyText(const std::string& text) = 0;

  struct WindowRequest {
    std::string title;
    int width = 0;
    int height = 0;
    // The toolkit's widget to show (the shop browser's view); the window keeps it.
    std::shared_ptr<void> content;
  };
  virtual std::shared_ptr<UiWindow> openWindow(WindowRequest request) = 0;

  // The shop console's browser for an opened setup, not loaded yet; each status text
  // of its downloads goes to onDownloadStatus. Throws when it cannot be made.
  virtual std::shared_ptr<ShopConsole> makeShopConsole(const ShopBootstrap& setup,
                                                       std::function<void(const std::string&)> onDownloadStatus) = 0;

  // Brings back the system's approval of the tunnel service (its authentication
  // prompt); there is no settings application to open on Linux.
  virtual void openSystemSettings() = 0;
};

}  // namespace tovel
