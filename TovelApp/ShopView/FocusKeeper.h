#pragma once

#include <functional>
#include <vector>

#include <gtkmm.h>

namespace tovel {

// Keeps the keyboard's focus inside an area through the changes the model makes to it.
// A change that takes the focus from a control (hides it, turns it off or takes it
// away) hands the focus to the first of that control's takers that can hold it: at once,
// or, while the model is still settling, as soon as one can. Until then the holder keeps
// it (a screen reader always has something named to say), not whatever the toolkit would
// pick; a key or click of the user's own ends the wait.
class FocusKeeper {
 public:
  // The widgets that may take the focus `origin` lost, best first; `origin` is null for
  // the first focus of the area.
  using Takers = std::function<std::vector<GtkWidget*>(GtkWidget* origin)>;

  // `settling`: whether the model is still at work, so that a taker that cannot hold
  // the focus now may hold it once it is done; `handedOn`: told of each taker given the
  // focus; `holder`: what keeps the focus while no taker can (nothing when it gives
  // null or it cannot either).
  FocusKeeper(Gtk::Widget& area, Takers takers, std::function<bool()> settling,
              std::function<void(GtkWidget*)> handedOn, std::function<GtkWidget*()> holder = {});
  ~FocusKeeper();
  FocusKeeper(const FocusKeeper&) = delete;
  FocusKeeper& operator=(const FocusKeeper&) = delete;

  // Around a change of the area.
  void beforeChange();
  void afterChange();
  // The view gives the focus a place of its own: no wait goes on.
  void drop();

 private:
  void shown();
  void hidden();
  void waitFor(GtkWidget* origin);
  void stopWaiting();
  void handOn();
  bool usable(GtkWidget* widget) const;
  void focusChanged();
  void hold(GtkRoot* root);

  Gtk::Widget& area_;
  Takers takers_;
  std::function<bool()> settling_;
  std::function<void(GtkWidget*)> handedOn_;
  std::function<GtkWidget*()> holder_;
  // Held while a change runs, and while the focus waits for a taker.
  GtkWidget* had_ = nullptr;
  GtkWidget* origin_ = nullptr;
  bool waiting_ = false;
  Gtk::Window* window_ = nullptr;
  Glib::RefPtr<Gtk::EventControllerKey> keys_;
  Glib::RefPtr<Gtk::GestureClick> clicks_;
  sigc::connection mapped_;
  sigc::connection unmapped_;
  sigc::connection focusWatch_;
  sigc::connection clearing_;
};

}  // namespace tovel
