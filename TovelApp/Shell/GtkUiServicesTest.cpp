// The window's desktop services on a display of their own.
#include "TovelApp/Shell/GtkUiServices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/Spawn.h"

// GTK has deprecated GtkDialog and GtkMessageDialog, which the tests here look up and answer:
// without this bracket, closed on the last line, each use could warn.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tovel {
namespace {

class DisplayWorld : public ::testing::Environment {
 public:
  // gtk_init_check returns false where gtk_init would end the process, and a fatal failure here
  // keeps the tests from running at all.
  void SetUp() override { ASSERT_TRUE(gtk_init_check()) << "GTK could not open the display"; }
};
// Registered during static initialization, before the tests are run; the framework owns the object
// and deletes it, so the pointer is never used.
[[maybe_unused]] auto* const world = ::testing::AddGlobalTestEnvironment(new DisplayWorld);

GtkMessageDialog* shownMessageDialog() {
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    // The list hands out a reference of its own. Dropping it at once leaves a borrowed pointer,
    // good while GTK itself still holds the toplevel.
    g_object_unref(window);
    // A dialog that is hidden but still listed does not count as shown.
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
      return GTK_MESSAGE_DIALOG(window);
    }
  }
  return nullptr;
}

std::string property(GtkMessageDialog* dialog, const char* name) {
  char* value = nullptr;
  g_object_get(dialog, name, &value, nullptr);
  // g_object_get returns a copy that the caller frees; a null property reads as "".
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

TEST(GtkUiServicesTest, AnAlertAnswersWithTheButtonChosenAndADismissalWithTheLast) {
  struct Case {
    const char* name;
    int response;
    std::size_t answer;
  };
  // The alert has two buttons, Forget at 0 and Cancel at 1. GTK's delete-event response is
  // negative and so no index: it has to come out as 1, the last button.
  const Case cases[] = {
      {"the first button", 0, 0},
      {"the second button", 1, 1},
      {"closed without a button", GTK_RESPONSE_DELETE_EVENT, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkUiServices ui([] { return nullptr; }, nullptr);
    std::optional<std::size_t> answer;
    // Passed as parameters, the references are kept in the coroutine's frame; captures would live
    // in the lambda object instead.
    auto ask = [](GtkUiServices& services, std::optional<std::size_t>& out) -> co::Task<void> {
      UiServices::Alert alert{"Forget this shop?", "It goes for good.", {"Forget", "Cancel"}};
      out = co_await services.alert(std::move(alert));
    };
    // The alert waits for its answer, so it runs as a task while the loop is turned here: first
    // until the dialog is up, then, after the response, until the task ends.
    auto handle = co::spawn(nullptr, ask(ui, answer));
    GtkMessageDialog* dialog = nullptr;
    co::iterateUntil(nullptr, [&] { return (dialog = shownMessageDialog()) != nullptr; });
    EXPECT_EQ(property(dialog, "text"), "Forget this shop?");
    EXPECT_EQ(property(dialog, "secondary-text"), "It goes for good.");
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    co::iterateUntil(nullptr, [&] { return handle.isFinished(); });
    EXPECT_EQ(answer, c.answer);
    // A dialog left over would also be the one found by the next case.
    EXPECT_EQ(shownMessageDialog(), nullptr);
  }
}

TEST(GtkUiServicesTest, CopiedTextIsOnTheClipboard) {
  GtkUiServices ui([] { return nullptr; }, nullptr);
  ui.copyText("{\"version\" : 1}");
  GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  std::optional<std::string> read;
  // The read finishes in a later turn of the loop and writes to the local `read`, which is why the
  // test may not return before the value is there.
  gdk_clipboard_read_text_async(
      clipboard, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer out) {
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
        // A failed read stores "" too: the wait below then ends and the comparison fails, instead
        // of the loop turning forever.
        static_cast<std::optional<std::string>*>(out)->emplace(text ? text : "");
        g_free(text);
      },
      &read);
  co::iterateUntil(nullptr, [&] { return read.has_value(); });
  EXPECT_EQ(read, "{\"version\" : 1}");
}

TEST(GtkUiServicesTest, AClosedWindowKeepsItsContentForTheNextPresent) {
  GtkUiServices ui([] { return nullptr; }, nullptr);
  GtkWidget* label = gtk_label_new("console");
  // A new widget's reference is floating. Sinking it gives the test its own, so the label can
  // still be examined once the window is gone.
  g_object_ref_sink(label);
  auto window = ui.openWindow({"Halcyra \u00b7 North Shop", 1120, 800,
                               std::shared_ptr<void>(g_object_ref(label), [](void* l) { g_object_unref(l); })});
  // The label has a root before the first present: openWindow has already placed it in a toplevel.
  GtkWindow* shown = GTK_WINDOW(gtk_widget_get_root(label));
  ASSERT_NE(shown, nullptr);
  EXPECT_STREQ(gtk_window_get_title(shown), "Halcyra \u00b7 North Shop");
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(shown, &width, &height);
  EXPECT_EQ(width, 1120);
  EXPECT_EQ(height, 800);
  window->present();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shown)));
  window->close();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shown)));
  window->present();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shown)));
  // Still the same toplevel, hidden and shown again rather than made anew.
  EXPECT_EQ(gtk_widget_get_root(label), GTK_ROOT(shown));
  window.reset();
  // Gone with the window: the content no longer belongs to one.
  EXPECT_EQ(gtk_widget_get_parent(label), nullptr);
  g_object_unref(label);
}

TEST(GtkUiServicesTest, TheApprovalPromptIsAskedForAgain) {
  int asked = 0;
  GtkUiServices ui([] { return nullptr; }, [&] { ++asked; });
  ui.openSystemSettings();
  // No loop is turned in between: the prompt has to run within the call.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tovel

G_GNUC_END_IGNORE_DEPRECATIONS
