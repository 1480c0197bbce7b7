#include "TovelApp/ShopView/FoundationView.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "TovelApp/ShopView/ReadingOrderBox.h"

namespace tovel {

namespace {


template <typename F>
void override(F& target, const F& given) {
  if (given) target = given;
}

ShopViewActions merged(const std::shared_ptr<ShopAppModel>& model, const ShopViewActions& given) {
  ShopViewActions actions = ShopViewActions::forModel(model);
  override(actions.copyConnectionReport, given.copyConnectionReport);
  override(actions.chooseSetupFile, given.chooseSetupFile);
  override(actions.selectShop, given.selectShop);
  override(actions.saveShop, given.saveShop);
  override(actions.cancelSetup, given.cancelSetup);
  override(actions.requestDeviceAccess, given.requestDeviceAccess);
  override(actions.importSignedApproval, given.importSignedApproval);
  override(actions.forgetShop, given.forgetShop);
  override(actions.startConnection, given.startConnection);
  override(actions.disconnect, given.disconnect);
  override(actions.openShopConsole, given.openShopConsole);
  override(actions.openSystemSettings, given.openSystemSettings);
  override(actions.setUpVPN, given.setUpVPN);
  override(actions.cancelVPNSetup, given.cancelVPNSetup);
  override(actions.setFingerprint, given.setFingerprint);
  override(actions.setEmail, given.setEmail);
  override(actions.setPassword, given.setPassword);
  override(actions.canStartConnection, given.canStartConnection);
  return actions;
}

Gtk::Box* panel(Gtk::Orientation orientation) {
  auto* box = Gtk::make_managed<Gtk::Box>(orientation, 0);
  box->add_css_class("tovel-panel");
  return box;
}

}  // namespace

FoundationView::FoundationView(bool preview, std::shared_ptr<ShopAppModel> model, Options options)
    : model_(std::move(model)), options_(std::move(options)) {
  if (!model_) {
    model_ = ShopAppModel::create(preview, std::nullopt, std::nullopt, options_.services);
  }
  actions_ = merged(model_, options_.actions);
  defaults_ = options_.defaults;
  // A group, which goes unnamed, where the toolkit's generic role named the view by its
  // class for a screen reader to read.
  g_object_set(gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr);
  installViewStyle(get_display());
  // Whole-pixel line heights: with fractional ones a wrapped text's height differs by
  // a pixel between the toolkit's measurements, and it warns of overlapping widgets.
  if (GtkSettings* settings = gtk_settings_get_for_display(get_display()->gobj())) {
    g_object_set(settings, "gtk-hint-font-metrics", TRUE, nullptr);
  }

  focus_ = std::make_unique<FocusKeeper>(
      *this, [this](GtkWidget* origin) { return focusTakers(origin); }, [this] { return settling_; },
      [this](GtkWidget* taker) { bringFocusIntoSight(taker); },
      // The list holds it by its name, at a row or by itself with every row off.
      [this]() -> GtkWidget* {
        Gtk::Widget* holder = rowsBox->entryRow();
        return GTK_WIDGET((holder ? holder : rowsBox)->gobj());
      });
  windowBody = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 20);
  windowBody->set_margin(24);
  set_child(*windowBody);
  detail_ = std::make_unique<DetailPane>(actions_, focus_.get());
  sheet_ = std::make_unique<ConfirmSheet>(actions_);
  buildHeader(*windowBody);
  buildMain(*windowBody);
  buildLines(*windowBody);
  buildFooter(*windowBody);

  sheetScrim = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  sheetScrim->add_css_class("tovel-sheet-scrim");
  sheetScrim->set_hexpand(true);
  sheetScrim->set_vexpand(true);
  sheetScrim->append(*sheet_->root);
  sheet_->root->set_vexpand(true);
  add_overlay(*sheetScrim);

  if (defaults_) {
    try {
      appearance_ = appearanceFromRaw(defaults_->string(UserDefaults::appearanceKey).value_or(""));
    } catch (const std::exception&) {
      appearance_ = TovelAppearance::system;
    }
    defaultsSubscription_ = defaults_->onChange([this](const std::string& key) {
      if (key != UserDefaults::appearanceKey) return;
      // Changes may come from another thread: the view reads the setting again on the
      // main loop, and a slot of its own is dropped when the view goes first.
      Glib::signal_idle().connect_once(sigc::mem_fun(*this, &FoundationView::reloadAppearance));
    });
  }
  if (!options_.scheme) {
    system_ = std::make_unique<SystemColorScheme>([this](ColorScheme) { applyScheme(); });
  }
  // The list's column widens with the desktop's text scale.
  if (auto settings = Gtk::Settings::get_for_display(get_display())) {
    connections_ += settings->property_gtk_xft_dpi().signal_changed().connect([this] { fitListColumn(); });
  }
  // A high-contrast theme chosen on the desktop recolours the window at once.
  if (auto settings = Gtk::Settings::get_for_display(get_display())) {
    connections_ += settings->property_gtk_theme_name().signal_changed().connect([this] { applyScheme(); });
  }
  applyScheme();

  // Escape closes the confirm sheet as its Cancel does.
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType state) { return onKeyPressed(keyval, state); }, false);
  add_controller(keys);
  // Return in the field presses the sheet's default button, as it shows (pressed, then
  // clicked a moment later).
  connections_ += sheet_->entry->signal_activate().connect([this] {
    if (sheet_->saveButton->is_sensitive()) sheet_->saveButton->activate();
  });

  modelSubscription_ = model_->onChange([this] { refresh(); });
  refresh();
}

bool FoundationView::onKeyPressed(guint keyval, Gdk::ModifierType state) {
  const auto held = state & (Gdk::ModifierType::SHIFT_MASK | Gdk::ModifierType::CONTROL_MASK |
                             Gdk::ModifierType::ALT_MASK | Gdk::ModifierType::SUPER_MASK);
  if (!sheetShown_ || keyval != GDK_KEY_Escape || held != Gdk::ModifierType(0)) return false;
  runAction(actions_.cancelSetup);
  return true;
}

FoundationView::~FoundationView() {
  for (auto* sighting : {&listSighting_, &detailSighting_}) {
    if (sighting->target) g_object_unref(sighting->target);
  }
}

void FoundationView::buildHeader(Gtk::Box& body) {
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  titles->set_valign(Gtk::Align::CENTER);
  titles->set_hexpand(true);
  titles->append(*makeText("Halcyra Tovel", TextStyle::title2));
  titles->append(*makeText("Your shops. One private connection at a time.", TextStyle::body, true));
  header->append(*titles);
  copyReportButton = TovelButtonStyle{false}.make("Copy connection report", 'r');
  copyReportButton->set_valign(Gtk::Align::CENTER);
  connections_ += copyReportButton->signal_clicked().connect([this] { runAction(actions_.copyConnectionReport); });
  addShopButton = TovelButtonStyle{false}.make("Add shop", 'a');
  addShopButton->set_valign(Gtk::Align::CENTER);
  connections_ += addShopButton->signal_clicked().connect([this] { runAction(actions_.chooseSetupFile); });
  header->append(*copyReportButton);
  header->append(*addShopButton);
  body.append(*header);
}

void FoundationView::buildMain(Gtk::Box& body) {
  // Tab goes down the list's column, then down the detail's, whichever is taller.
  auto* main = Gtk::make_managed<ReadingOrderBox>(Gtk::Orientation::HORIZONTAL, 18);
  main->set_valign(Gtk::Align::START);
  main->set_vexpand(true);

  sidebar = panel(Gtk::Orientation::VERTICAL);
  sidebar->set_valign(Gtk::Align::START);
  sidebarContent = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  sidebarContent->set_margin(16);
  fitListColumn();
  sidebarContent->set_hexpand(false);
  auto* heading = makeText("YOUR SHOPS", TextStyle::caption, true);
  heading->add_css_class("tovel-strong");
  sidebarContent->append(*heading);
  rowsBox = Gtk::make_managed<ShopListBox>("Your shops");
  // In the list: what the list says while it has no rows, where its focus ring is.
  emptyHint = makeText("Add the setup file supplied by your shop administrator.", TextStyle::subheadline, true);
  emptyHint->set_margin_top(12);
  emptyHint->set_margin_bottom(12);
  // Wrapped texts ask for no width of their own, so the column stays at its width.
  emptyHint->set_max_width_chars(1);
  rowsBox->append(*emptyHint);
  sidebarContent->append(*rowsBox);
  auto* spacer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  spacer->set_size_request(-1, 12);
  sidebarContent->append(*spacer);
  sidebar->append(*sidebarContent);
  listScroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  listScroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  listScroller->set_propagate_natural_width(true);
  listScroller->set_propagate_natural_height(true);
  listScroller->set_hexpand(false);
  listScroller->set_valign(Gtk::Align::START);
  listScroller->set_child(*sidebar);
  // A scroller takes the focus itself when nothing in it can: it has no name to say.
  listScroller->set_focusable(false);
  // The list itself holds the focus while the model works: the view brings a row into
  // sight itself rather than the list scrolling to the list's top.
  if (GTK_IS_VIEWPORT(listScroller->get_child()->gobj())) {
    gtk_viewport_set_scroll_to_focus(GTK_VIEWPORT(listScroller->get_child()->gobj()), FALSE);
  }
  rowsBox->rowFocused = [this](Gtk::Widget& row) { bringFocusIntoSight(GTK_WIDGET(row.gobj())); };
  main->append(*listScroller);

  detailPanel = panel(Gtk::Orientation::VERTICAL);
  detailPanel->set_hexpand(true);
  detailPanel->set_size_request(-1, 340);
  detailPanel->set_valign(Gtk::Align::START);
  detail_->root->set_margin(20);
  detail_->root->set_valign(Gtk::Align::START);
  detailPanel->append(*detail_->root);
  detailScroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  detailScroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  detailScroller->set_propagate_natural_height(true);
  detailScroller->set_hexpand(true);
  detailScroller->set_valign(Gtk::Align::START);
  detailScroller->set_child(*detailPanel);
  detailScroller->set_focusable(false);
  main->append(*detailScroller);
  body.append(*main);
}

void FoundationView::buildLines(Gtk::Box& body) {
  busyLine = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  busySpinner = Gtk::make_managed<Gtk::Spinner>();
  // Heard as what it is, busy, by what the model is doing.
  g_object_set(busySpinner->gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_PROGRESS_BAR, nullptr);
  busyText = makeText("", TextStyle::body);
  busyLine->append(*busySpinner);
  busyLine->append(*busyText);
  body.append(*busyLine);

  errorLine = makeText("", TextStyle::subheadline);
  errorLine->add_css_class("tovel-error");
  setAccessibleName(*errorLine, "Tovel error");
  // What went wrong is often handed on to an administrator: it can be copied.
  errorLine->set_selectable(true);
  body.append(*errorLine);
  noticeLine = makeText("", TextStyle::subheadline, true);
  noticeLine->set_selectable(true);
  body.append(*noticeLine);
}

void FoundationView::buildFooter(Gtk::Box& body) {
  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* note = makeText("Device keys and approvals stay separate for every shop.", TextStyle::caption, true);
  note->set_hexpand(true);
  note->set_valign(Gtk::Align::CENTER);
  footer->append(*note);
  auto* label = makeText("Appearance", TextStyle::caption);
  label->set_wrap(false);
  label->set_valign(Gtk::Align::CENTER);
  footer->append(*label);
  std::vector<Glib::ustring> titles;
  for (const auto appearance : allAppearances) titles.emplace_back(std::string(title(appearance)));
  appearancePicker = Gtk::make_managed<Gtk::DropDown>(titles);
  appearancePicker->set_valign(Gtk::Align::CENTER);
  appearancePicker->set_hexpand(false);
  appearancePicker->add_css_class("tovel-caption");
  setAccessibleName(*appearancePicker, "Appearance");
  // The picker's button inside it takes the focus, and is what a screen reader names.
  for (auto* inner = appearancePicker->get_first_child(); inner; inner = inner->get_first_child()) {
    if (GTK_IS_BUTTON(inner->gobj())) {
      setAccessibleName(*inner, "Appearance");
      break;
    }
  }
  connections_ += appearancePicker->property_selected().signal_changed().connect([this] {
    if (updatingPicker_) return;
    const auto index = appearancePicker->get_selected();
    if (index >= allAppearances.size()) return;
    const auto chosen = allAppearances[index];
    if (defaults_) {
      try {
        defaults_->set(UserDefaults::appearanceKey, rawValue(chosen));
      } catch (const std::exception&) {
        // Not kept, but the window still follows the choice now.
      }
    }
    setAppearance(chosen);
  });
  footer->append(*appearancePicker);
  body.append(*footer);
}

void FoundationView::fitListColumn() {
  // 235 pixels at the desktop's usual 96 dpi, as much more as the text is scaled.
  constexpr int columnAt96 = 235;
  int dpi = -1;
  if (auto settings = Gtk::Settings::get_for_display(get_display())) dpi = settings->property_gtk_xft_dpi().get_value();
  const double scale = dpi > 0 ? dpi / (96.0 * 1024) : 1.0;
  sidebarContent->set_size_request(static_cast<int>(std::lround(columnAt96 * std::max(1.0, scale))), -1);
}

void FoundationView::reloadAppearance() {
  try {
    setAppearance(appearanceFromRaw(defaults_->string(UserDefaults::appearanceKey).value_or("")));
  } catch (const std::exception&) {
    // An unreadable setting leaves the window as it is.
  }
}

void FoundationView::setAppearance(TovelAppearance appearance) {
  appearance_ = appearance;
  applyScheme();
}

void FoundationView::applyScheme() {
  updatingPicker_ = true;
  for (std::size_t index = 0; index < allAppearances.size(); ++index) {
    if (allAppearances[index] == appearance_ && appearancePicker->get_selected() != index) {
      appearancePicker->set_selected(static_cast<guint>(index));
    }
  }
  updatingPicker_ = false;
  if (options_.scheme) {
    scheme_ = *options_.scheme;
  } else if (const auto chosen = colorScheme(appearance_)) {
    scheme_ = *chosen;
  } else {
    scheme_ = system_ ? system_->current() : ColorScheme::light;
  }
  applyColorScheme(*this, scheme_);
  // The toolkit's own widgets (menu bar, entries, file panels, alerts) follow too.
  if (auto settings = Gtk::Settings::get_for_display(get_display())) {
    settings->property_gtk_application_prefer_dark_theme() = scheme_ == ColorScheme::dark;
  }
}

void FoundationView::refresh() { refresh(ShopViewState::of(*model_, actions_)); }

Gtk::Button* FoundationView::makeRowButton(const halcyra::Uuid& id, Gtk::Widget& content) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  // An item of the list, selected or not, where a button would be only pressed.
  g_object_set(button->gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_LIST_ITEM, nullptr);
  button->add_css_class("tovel-row");
  button->set_child(content);
  button->set_hexpand(true);
  connections_ += button->signal_clicked().connect([this, id] {
    if (actions_.selectShop) actions_.selectShop(id);
  });
  return button;
}

void FoundationView::updateRows(const ShopViewState& state) {
  const bool selectionChanged = !rowsShown_ || shownSelection_ != state.selected;
  if (rowsShown_ && shownRows_ == state.rows && !selectionChanged) return;
  rowsShown_ = true;
  std::vector<Gtk::Button*> buttons;
  std::vector<ShopRowView> views;
  std::vector<bool> kept(rowButtons.size(), false);
  Gtk::Button* added = nullptr;
  Gtk::Button* selected = nullptr;
  for (const auto& row : state.rows) {
    const bool isSelected = state.selected && *state.selected == row.id;
    std::size_t index = 0;
    while (index < shownRows_.size() && (kept[index] || shownRows_[index].id != row.id)) ++index;
    if (index < shownRows_.size()) {
      kept[index] = true;
      buttons.push_back(rowButtons[index]);
      views.push_back(rowViews[index]);
      views.back().show(row, isSelected);
    } else {
      views.emplace_back(row, isSelected);
      buttons.push_back(added = makeRowButton(row.id, *views.back().content));
      rowsBox->append(*buttons.back());
    }
    Gtk::Button& button = *buttons.back();
    // Moved, not made anew: a row that changes its place keeps its focus.
    if (buttons.size() == 1) {
      rowsBox->reorder_child_at_start(button);
    } else {
      rowsBox->reorder_child_after(button, *buttons[buttons.size() - 2]);
    }
    // A screen reader hears the shop and its state, not the button's class, and which
    // of how many rows it is.
    setAccessibleName(button, row.name + ", " + row.status);
    gtk_accessible_update_state(GTK_ACCESSIBLE(button.gobj()), GTK_ACCESSIBLE_STATE_SELECTED, isSelected, -1);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(button.gobj()), GTK_ACCESSIBLE_RELATION_POS_IN_SET,
                                   static_cast<int>(buttons.size()), GTK_ACCESSIBLE_RELATION_SET_SIZE,
                                   static_cast<int>(state.rows.size()), -1);
    if (isSelected) selected = &button;
  }
  // Told before the rows that go are gone: it never holds one of them.
  rowsBox->setSelectedRow(selected);
  for (std::size_t index = 0; index < rowButtons.size(); ++index) {
    if (!kept[index]) rowsBox->remove(*rowButtons[index]);
  }
  rowButtons = std::move(buttons);
  rowViews = std::move(views);
  shownRows_ = state.rows;
  shownSelection_ = state.selected;
  if (Gtk::Button* shown = added ? added : selectionChanged ? selected : nullptr) {
    bringIntoSight(*listScroller, listSighting_, GTK_WIDGET(shown->gobj()));
  }
}

void FoundationView::bringIntoSight(Gtk::ScrolledWindow& scroller, Sighting& sighting, GtkWidget* widget) {
  if (sighting.tick != 0) scroller.remove_tick_callback(sighting.tick);
  if (sighting.target) g_object_unref(sighting.target);
  sighting.target = GTK_WIDGET(g_object_ref(widget));
  // A scroller may outlive the view by its own destruction: the tick goes with the view.
  sighting.tick = scroller.add_tick_callback(sigc::track_obj([&scroller, &sighting, frames = 0](const Glib::RefPtr<Gdk::FrameClock>&) mutable {
    // Its place is known once the frame it changed in has been laid out.
    if (++frames < 2) return true;
    sighting.tick = 0;
    GtkWidget* shown = std::exchange(sighting.target, nullptr);
    graphene_rect_t at;
    if (gtk_widget_compute_bounds(shown, scroller.get_child()->gobj(), &at)) {
      const auto adjustment = scroller.get_vadjustment();
      const double page = adjustment->get_page_size();
      double value = adjustment->get_value();
      if (at.origin.y < 0) {
        value += at.origin.y;
      } else if (at.origin.y + at.size.height > page) {
        value += at.origin.y + at.size.height - page;
      }
      adjustment->set_value(value);
    }
    g_object_unref(shown);
    return false;
  }, *this));
}

void FoundationView::bringFocusIntoSight(GtkWidget* focus) {
  if (gtk_widget_is_ancestor(focus, GTK_WIDGET(listScroller->gobj()))) {
    bringIntoSight(*listScroller, listSighting_, focus);
  } else if (gtk_widget_is_ancestor(focus, GTK_WIDGET(detailScroller->gobj()))) {
    bringIntoSight(*detailScroller, detailSighting_, focus);
  }
}

Gtk::Button* FoundationView::selectedRowButton() const {
  for (std::size_t index = 0; index < rowButtons.size() && index < shownRows_.size(); ++index) {
    if (shownSelection_ && shownRows_[index].id == *shownSelection_) return rowButtons[index];
  }
  return nullptr;
}

std::vector<GtkWidget*> FoundationView::focusTakers(GtkWidget* origin) {
  auto widget = [](Gtk::Widget* given) { return given ? GTK_WIDGET(given->gobj()) : nullptr; };
  auto& pane = *detail_;
  auto& card = pane.vpnCard;
  auto* remote = pane.remote.get();
  std::vector<GtkWidget*> takers;
  if (origin == widget(card.setUpButton)) {
    takers = {widget(card.cancelButton), origin};
  } else if (origin == widget(card.cancelButton)) {
    takers = {widget(card.setUpButton)};
  } else if (remote && origin == widget(remote->pauseButton)) {
    takers = {widget(remote->restartButton)};
  } else if (remote && (origin == widget(remote->restartButton) || origin == widget(remote->submitButton))) {
    takers = {widget(remote->pauseButton)};
  } else if (origin == widget(pane.forgetButton) || (remote && origin == widget(remote->forgetButton))) {
    // Its shop is gone: nothing takes its place.
  } else if (origin) {
    // Most controls change their title or come back on where they are.
    takers = {origin};
  }
  takers.push_back(widget(selectedRowButton()));
  takers.push_back(widget(addShopButton));
  return takers;
}

void FoundationView::refresh(const ShopViewState& state) {
  focus_->beforeChange();
  copyReportButton->set_sensitive(!state.copyingReport);
  addShopButton->set_sensitive(!state.busy && !state.hasActiveWork);
  showIf(*emptyHint, state.rows.empty());
  const bool selectionChanged = shownSelection_ != state.selected;
  updateRows(state);
  for (auto* button : rowButtons) button->set_sensitive(!state.busy);
  rowsBox->rowsChanged();
  detail_->refresh(state);
  // A shop chosen anew is shown from its name down.
  if (selectionChanged) detailScroller->get_vadjustment()->set_value(0);

  showIf(*busyLine, state.busy);
  busySpinner->set_spinning(state.busy);
  setAccessibleName(*busySpinner, state.busyMessage.empty() ? "Working" : state.busyMessage);
  gtk_accessible_update_state(GTK_ACCESSIBLE(busySpinner->gobj()), GTK_ACCESSIBLE_STATE_BUSY, state.busy, -1);
  busyText->set_text(state.busyMessage);
  errorLine->set_text(state.error.value_or(""));
  showIf(*errorLine, state.error.has_value());
  noticeLine->set_text(state.notice.value_or(""));
  showIf(*noticeLine, state.notice.has_value());

  sheet_->refresh(state);
  showSheet(state.showSetup);
  settling_ = state.busy || state.copyingReport;
  focus_->afterChange();
  announcer_.show({state.busy ? state.busyMessage : std::string(), state.error.value_or(""), state.notice.value_or("")});
}

void FoundationView::showSheet(bool shown) {
  showIf(*sheetScrim, shown);
  if (shown == sheetShown_) return;
  sheetShown_ = shown;
  // The scrim holds the pointer off the window behind; this holds the keyboard and its
  // Alt letters off it, and a screen reader reads the sheet alone.
  windowBody->set_can_focus(!shown);
  windowBody->set_sensitive(!shown);
  gtk_accessible_update_state(GTK_ACCESSIBLE(windowBody->gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, shown, -1);
  auto* window = dynamic_cast<Gtk::Window*>(get_root());
  focus_->drop();
  if (shown) {
    sheet_->entry->grab_focus();
    if (window) window->set_default_widget(*sheet_->saveButton);
    return;
  }
  if (window) window->unset_default_widget();
  // Back where the sheet was opened from.
  if (addShopButton->is_sensitive()) addShopButton->grab_focus();
}

}  // namespace tovel
