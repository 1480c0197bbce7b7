#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace tovel {

// Asks the user where a download goes. `done` gets the chosen file's path, or none
// when the user cancelled; it is called once, on the main thread, never inside ask().
class SavePanel {
 public:
  virtual ~SavePanel() = default;
  virtual void ask(GtkWidget* parent, const std::string& suggestedName,
                   std::function<void(std::optional<std::string>)> done) = 0;
};

// The desktop's save dialog, modal to the window of `parent`, folders may be created.
class NativeSavePanel final : public SavePanel {
 public:
  void ask(GtkWidget* parent, const std::string& suggestedName,
           std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace tovel
