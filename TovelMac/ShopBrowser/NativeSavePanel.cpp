/*
 * Shows GTK's native file chooser in save mode and passes the chosen path, or none, to the
 * caller's callback. The call returns once the dialog is up; the answer arrives later from the
 * main loop through the "response" signal, with the callback carried across on the heap.
 */
#include <memory>

#include "TovelMac/ShopBrowser/SavePanel.h"

// GtkFileChooserNative is what GTK 4.8 offers; its successor arrives with 4.10.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tovel {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

// Any response other than accept leaves the path empty, and so does a chosen file without a local
// path. Owning the callback here frees it once it has run.
void answered(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      if (char* chosen = g_file_get_path(file)) {
        path = chosen;
        g_free(chosen);
      }
      g_object_unref(file);
    }
  }
  // Drops the reference that ask() got from creating the dialog and left to this handler.
  g_object_unref(dialog);
  (*done)(std::move(path));
}

}  // namespace

void NativeSavePanel::ask(GtkWidget* parent, const std::string& suggestedName, Done done) {
  GtkWindow* window = nullptr;
  if (parent != nullptr) {
    if (GtkRoot* root = gtk_widget_get_root(parent); root != nullptr && GTK_IS_WINDOW(root)) window = GTK_WINDOW(root);
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save Download", window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggestedName.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(answered), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tovel

G_GNUC_END_IGNORE_DEPRECATIONS
