#pragma once

#include <string>
#include <string_view>

#include <gtkmm.h>

#include "TovelApp/ShopView/TovelAppearance.h"

namespace tovel {

// The window's one look for text buttons: accent-filled primary, plain secondary. The
// look lives in the view style sheet (installViewStyle); a button joins it through its
// style classes.
struct TovelButtonStyle {
  bool primary = false;

  void apply(Gtk::Button& button) const;
  // A button with its label in this style, pressed also with Alt and `altLetter`.
  Gtk::Button* make(std::string_view label, char altLetter) const;
};

// The button's label set to `title` with its Alt letter marked, and the button named once,
// by the title, where the toolkit names it by its label's text and its label.
void setLabel(Gtk::Button& button, std::string_view title, char altLetter);
void nameOnce(GtkWidget* button, const std::string& title);

// The label with `letter`, its first place in it whatever its case, marked as the Alt
// letter; underscores of the title stay text.
std::string withAltLetter(std::string_view title, char letter);

// The style sheet of every view of the window, on the display, above the theme (the
// theme's own button rules would otherwise win on specificity). Once per display.
void installViewStyle(const Glib::RefPtr<Gdk::Display>& display);

// The classes that draw a subtree in a colour scheme, and in the stronger colours of a
// high-contrast theme when the desktop has one; the root view carries them.
void applyColorScheme(Gtk::Widget& root, ColorScheme scheme);
bool highContrastTheme(Gtk::Widget& widget);

// Named type styles of the window (title-2, headline, body, subheadline, caption),
// optionally secondary.
enum class TextStyle { title2, headline, body, subheadline, caption, captionMonospaced };
Gtk::Label* makeText(const std::string& text, TextStyle style, bool secondary = false);
void setTextStyle(Gtk::Label& label, TextStyle style, bool secondary = false);

}  // namespace tovel
