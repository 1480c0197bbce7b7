#include "TovelApp/ShopView/FocusKeeper.h"

namespace tovel {

namespace {
void keep(GtkWidget*& slot, GtkWidget* widget) {
  if (widget) g_object_ref(widget);
  if (slot) g_object_unref(slot);
  slot = widget;
}
}  // namespace

FocusKeeper::FocusKeeper(Gtk::Widget& area, Takers takers, std::function<bool()> settling,
                         std::function<void(GtkWidget*)> handedOn, std::function<GtkWidget*()> holder)
    : area_(area),
      takers_(std::move(takers)),
      settling_(std::move(settling)),
      handedOn_(std::move(handedOn)),
      holder_(std::move(holder)) {
  // After the area's own handler: its children are mapped by then.
  mapped_ = area_.signal_map().connect(sigc::mem_fun(*this, &FocusKeeper::shown), true);
  unmapped_ = area_.signal_unmap().connect(sigc::mem_fun(*this, &FocusKeeper::hidden));
}

FocusKeeper::~FocusKeeper() {
  // The area may outlive the keeper by its own destruction.
  mapped_.disconnect();
  unmapped_.disconnect();
  hidden();
  keep(had_, nullptr);
  keep(origin_, nullptr);
}

void FocusKeeper::shown() {
  window_ = dynamic_cast<Gtk::Window*>(area_.get_root());
  if (!window_) return;
  // The user's own keys and clicks, before any widget sees them.
  keys_ = Gtk::EventControllerKey::create();
  keys_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys_->signal_key_pressed().connect(
      [this](guint, guint, Gdk::ModifierType) {
        stopWaiting();
        return false;
      },
      false);
  window_->add_controller(keys_);
  clicks_ = Gtk::GestureClick::create();
  clicks_->set_button(0);
  clicks_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  clicks_->signal_pressed().connect([this](int, double, double) { stopWaiting(); });
  window_->add_controller(clicks_);
  focusWatch_ = window_->property_focus_widget().signal_changed().connect(sigc::mem_fun(*this, &FocusKeeper::focusChanged));
  // The first focus: where the user begins, not the first control in the window.
  waitFor(nullptr);
  handOn();
}

void FocusKeeper::hidden() {
  clearing_.disconnect();
  focusWatch_.disconnect();
  if (window_) {
    if (keys_) window_->remove_controller(keys_);
    if (clicks_) window_->remove_controller(clicks_);
  }
  keys_.reset();
  clicks_.reset();
  window_ = nullptr;
  stopWaiting();
}

void FocusKeeper::beforeChange() {
  GtkWidget* focus = window_ ? gtk_root_get_focus(GTK_ROOT(window_->gobj())) : nullptr;
  // Only the area's own: the menu bar's focus is the menu bar's.
  keep(had_, focus && usable(focus) ? focus : nullptr);
}

void FocusKeeper::afterChange() {
  if (!window_) return;
  GtkWidget* now = gtk_root_get_focus(GTK_ROOT(window_->gobj()));
  if (had_) {
    // Put somewhere else by the view itself: it stays there.
    const bool movedOn = now != nullptr && now != had_;
    if (!movedOn && !(now == had_ && usable(had_))) waitFor(had_);
    keep(had_, nullptr);
  }
  if (waiting_) handOn();
}

void FocusKeeper::drop() { stopWaiting(); }

void FocusKeeper::waitFor(GtkWidget* origin) {
  keep(origin_, origin);
  waiting_ = true;
}

void FocusKeeper::stopWaiting() {
  waiting_ = false;
  clearing_.disconnect();
  keep(origin_, nullptr);
}

void FocusKeeper::handOn() {
  for (GtkWidget* taker : takers_(origin_)) {
    if (!taker || !usable(taker)) continue;
    // Not the toolkit's move: the watch leaves it be.
    waiting_ = false;
    if (gtk_widget_grab_focus(taker)) {
      stopWaiting();
      if (handedOn_) handedOn_(taker);
      return;
    }
    waiting_ = true;
  }
  GtkRoot* root = GTK_ROOT(window_->gobj());
  GtkWidget* now = gtk_root_get_focus(root);
  if (settling_ && settling_()) {
    // Held until a taker can hold it.
    hold(root);
    return;
  }
  // No taker will come: a control that has gone, is hidden or is off keeps the focus no
  // longer, for keys sent to it would reach nothing, not even the window's shortcuts.
  if (now && (!gtk_widget_get_mapped(now) || !gtk_widget_is_sensitive(now))) hold(root);
  stopWaiting();
}

void FocusKeeper::hold(GtkRoot* root) {
  GtkWidget* holder = holder_ ? holder_() : nullptr;
  if (!holder || !usable(holder)) {
    gtk_root_set_focus(root, nullptr);
    return;
  }
  if (gtk_root_get_focus(root) == holder) return;
  // The keeper's own move: the watch leaves it be, and the wait goes on.
  const bool waited = waiting_;
  waiting_ = false;
  if (!gtk_widget_grab_focus(holder)) gtk_root_set_focus(root, nullptr);
  waiting_ = waited;
}

bool FocusKeeper::usable(GtkWidget* widget) const {
  GtkWidget* area = GTK_WIDGET(const_cast<Gtk::Widget&>(area_).gobj());
  return gtk_widget_get_mapped(widget) && gtk_widget_is_sensitive(widget) &&
         (widget == area || gtk_widget_is_ancestor(widget, area));
}

void FocusKeeper::focusChanged() {
  if (!waiting_ || !window_ || clearing_.connected()) return;
  if (!gtk_root_get_focus(GTK_ROOT(window_->gobj()))) return;
  // The toolkit moved the focus on by itself (from a hidden control to its neighbour):
  // back to the holder once it is done moving.
  clearing_ = Glib::signal_idle().connect([this] {
    if (waiting_ && window_) hold(GTK_ROOT(window_->gobj()));
    return false;
  });
}

}  // namespace tovel
