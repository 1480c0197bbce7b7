#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "TovelApp/ShopView/FocusKeeper.h"
#include "TovelApp/ShopView/LineAnnouncer.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelApp/ShopView/ShopListBox.h"
#include "TovelApp/ShopView/ShopViewParts.h"
#include "TovelApp/ShopView/ShopViewState.h"
#include "TovelApp/ShopView/TovelAppearance.h"
#include "TovelApp/ShopView/UserDefaults.h"

namespace tovel {

// The main window's content: header with the global actions, the shop list, the
// selected shop's detail, what the model is doing, the appearance picker, and the
// sheet that confirms a new shop, drawn over the window itself.
class FoundationView : public Gtk::Overlay {
 public:
  struct Options {
    // The services of the model the view makes for itself when it is given none.
    ShopAppModel::Services services;
    // Actions the model does not offer itself; any set here replaces the model's.
    ShopViewActions actions;
    // Where the appearance is kept; the model's defaults when null.
    std::shared_ptr<UserDefaults> defaults;
    // Draws in this scheme whatever the appearance says (the snapshot's argument).
    std::optional<ColorScheme> scheme;
  };

  FoundationView(bool preview, std::shared_ptr<ShopAppModel> model, Options options);
  ~FoundationView() override;

  const std::shared_ptr<ShopAppModel>& model() const { return model_; }
  ColorScheme scheme() const { return scheme_; }
  TovelAppearance appearance() const { return appearance_; }
  void setAppearance(TovelAppearance appearance);

  // Shows the state; the model's changes call it, tests may give a state of their own.
  void refresh(const ShopViewState& state);
  void refresh();

  // Parts, for the window and for tests.
  Gtk::Box* windowBody = nullptr;
  Gtk::Button* copyReportButton = nullptr;
  Gtk::Button* addShopButton = nullptr;
  Gtk::Box* sidebar = nullptr;
  Gtk::Box* sidebarContent = nullptr;
  Gtk::Label* emptyHint = nullptr;
  ShopListBox* rowsBox = nullptr;
  // In the model's order. A shop's row is the same widget for as long as the shop is
  // listed: its focus, ring and place in the list stay through every change.
  std::vector<Gtk::Button*> rowButtons;
  std::vector<ShopRowView> rowViews;
  // The list and the detail panel each scroll on their own when the window is too low,
  // so the list stays in sight while the detail is scrolled.
  Gtk::ScrolledWindow* listScroller = nullptr;
  Gtk::ScrolledWindow* detailScroller = nullptr;
  Gtk::Box* detailPanel = nullptr;
  Gtk::Box* busyLine = nullptr;
  Gtk::Spinner* busySpinner = nullptr;
  Gtk::Label* busyText = nullptr;
  Gtk::Label* errorLine = nullptr;
  Gtk::Label* noticeLine = nullptr;
  Gtk::DropDown* appearancePicker = nullptr;
  Gtk::Box* sheetScrim = nullptr;
  DetailPane* detailPane() { return detail_.get(); }
  ConfirmSheet* confirmSheet() { return sheet_.get(); }

 private:
  void buildHeader(Gtk::Box& body);
  void buildMain(Gtk::Box& body);
  void buildLines(Gtk::Box& body);
  void buildFooter(Gtk::Box& body);
  void updateRows(const ShopViewState& state);
  Gtk::Button* makeRowButton(const halcyra::Uuid& id, Gtk::Widget& content);
  // Scrolls the scroller (the list or the detail panel) so that the widget is in sight,
  // once the frame being made has laid it out.
  struct Sighting {
    GtkWidget* target = nullptr;
    guint tick = 0;
  };
  void bringIntoSight(Gtk::ScrolledWindow& scroller, Sighting& sighting, GtkWidget* widget);
  // The focus handed on in the list or the detail panel is brought into sight there.
  void bringFocusIntoSight(GtkWidget* focus);
  // Where the focus goes when a change takes it from `origin`, best first.
  std::vector<GtkWidget*> focusTakers(GtkWidget* origin);
  Gtk::Button* selectedRowButton() const;
  void showSheet(bool shown);
  bool onKeyPressed(guint keyval, Gdk::ModifierType state);
  void applyScheme();
  void reloadAppearance();
  void fitListColumn();

  std::shared_ptr<ShopAppModel> model_;
  Options options_;
  ShopViewActions actions_;
  std::shared_ptr<UserDefaults> defaults_;
  std::unique_ptr<DetailPane> detail_;
  std::unique_ptr<ConfirmSheet> sheet_;
  std::unique_ptr<SystemColorScheme> system_;
  TovelAppearance appearance_ = TovelAppearance::system;
  ColorScheme scheme_ = ColorScheme::light;
  std::vector<ShopRow> shownRows_;
  std::optional<halcyra::Uuid> shownSelection_;
  bool rowsShown_ = false;
  bool updatingPicker_ = false;
  bool sheetShown_ = false;
  // The model is at work: a control it turned off may take the focus back.
  bool settling_ = false;
  std::unique_ptr<FocusKeeper> focus_;
  LineAnnouncer announcer_{*this};
  Sighting listSighting_;
  Sighting detailSighting_;
  SignalConnections connections_;
  ShopAppModel::Subscription modelSubscription_;
  UserDefaults::Subscription defaultsSubscription_;
};

// Draws the widget, as it stands allocated, at the scale into a PNG file; false when
// it cannot be drawn or the file cannot be written.
bool renderToPng(Gtk::Widget& widget, const std::string& path, int scale);

// Shows the view in the window at the size (again: resizes it), and returns once it
// is laid out at that size (false when that did not happen within a few seconds).
bool presentAtSize(Gtk::Window& window, Gtk::Widget& content, int width, int height);

}  // namespace tovel
