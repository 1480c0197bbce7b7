/*
 * Gives the window its look through GTK style classes: one style sheet is installed on the
 * display, and the helpers here put on widgets the classes its rules match. applyColorScheme marks
 * the root, and descendant rules recolour what lies below, so a change of scheme touches the root
 * alone. Buttons and texts get their own classes when made and can be restyled later. The classes
 * show nothing of this look until installViewStyle has run for the display.
 */
#include "TovelApp/ShopView/TovelButtonStyle.h"

#include <cctype>

namespace tovel {

namespace {

// Priority above the theme and the application's own providers: the theme's
// "window.dark button" style rules are more specific than ours and would win in a tie.
constexpr guint viewStylePriority = GTK_STYLE_PROVIDER_PRIORITY_USER + 1;

// Order and specificity both matter here. The active and disabled opacities come after the shared
// button rule, which sets opacity 1 for hover and disabled with equal specificity; moved above it,
// they would lose. Rules for dark high contrast chain both root classes, as in
// .tovel-high-contrast.tovel-dark, so their three classes outrank the two-class rules for dark or
// high contrast alone. tovel-secondary serves texts and buttons alike, and the button rules win on
// a button by being more specific.
constexpr const char* viewStyleSheet = R"css(
.tovel-root { background-color: rgb(248,250,252); color: rgb(0,0,0); }
.tovel-root.tovel-dark { background-color: rgb(10,10,10); color: rgb(255,255,255); }
.tovel-panel { background-color: rgb(255,255,255); border-radius: 12px; }
.tovel-dark .tovel-panel { background-color: rgb(23,23,23); }
.tovel-sheet-scrim { background-color: rgba(0,0,0,0.25); }
.tovel-sheet { background-color: rgb(255,255,255); border-radius: 12px;
  box-shadow: 0 8px 28px rgba(0,0,0,0.25); }
.tovel-dark .tovel-sheet { background-color: rgb(23,23,23); }

/* Text sizes follow the desktop's font (1rem), so they grow with its text scale; the
   caption is the desktop's small text at its least. */
.tovel-title2 { font-size: 1.35rem; font-weight: bold; }
.tovel-headline { font-size: 1rem; font-weight: 600; }
.tovel-body { font-size: 1rem; }
.tovel-subheadline { font-size: 0.95rem; }
.tovel-caption { font-size: 0.9rem; }
.tovel-mono { font-family: monospace; font-size: 0.9rem; }
.tovel-strong { font-weight: bold; }
/* Every text stands out from what it is on by 4.5:1 at least, the selected row's tint
   included; under a high-contrast theme by 7:1. */
.tovel-secondary { color: rgb(96,96,102); }
.tovel-dark .tovel-secondary { color: rgba(235,235,245,0.6); }
.tovel-error { color: rgb(200,30,30); }
.tovel-dark .tovel-error { color: rgb(255,69,58); }
.tovel-accent { color: rgb(40,108,240); }
.tovel-high-contrast .tovel-secondary { color: rgb(0,0,0); }
.tovel-high-contrast.tovel-dark .tovel-secondary { color: rgb(255,255,255); }
.tovel-high-contrast .tovel-error { color: rgb(160,0,0); }
.tovel-high-contrast.tovel-dark .tovel-error { color: rgb(255,150,140); }
.tovel-high-contrast .tovel-accent { color: rgb(0,60,170); }
.tovel-high-contrast.tovel-dark .tovel-accent { color: rgb(150,190,255); }

button.tovel-button, button.tovel-button:hover, button.tovel-button:disabled {
  background-image: none; box-shadow: none; text-shadow: none; filter: none; outline: none;
  min-height: 0; min-width: 0; padding: 8px 14px; border-radius: 8px; border: 1px solid transparent;
  font-size: 1rem; font-weight: 600; opacity: 1; transition: none;
}
button.tovel-button label { font-size: 1rem; font-weight: 600; }
button.tovel-button.tovel-primary, button.tovel-button.tovel-primary:hover,
button.tovel-button.tovel-primary:disabled {
  background-color: rgb(40,108,240); border-color: transparent; color: rgb(255,255,255);
}
button.tovel-button.tovel-primary label, button.tovel-button.tovel-primary:disabled label { color: rgb(255,255,255); }
button.tovel-button.tovel-secondary, button.tovel-button.tovel-secondary:hover,
button.tovel-button.tovel-secondary:disabled {
  background-color: rgb(255,255,255); border-color: rgba(60,60,67,0.15); color: rgb(0,0,0);
}
button.tovel-button.tovel-secondary label, button.tovel-button.tovel-secondary:disabled label { color: rgb(0,0,0); }
.tovel-dark button.tovel-button.tovel-secondary, .tovel-dark button.tovel-button.tovel-secondary:hover,
.tovel-dark button.tovel-button.tovel-secondary:disabled {
  background-color: rgb(38,38,38); border-color: rgba(235,235,245,0.15); color: rgb(255,255,255);
}
.tovel-dark button.tovel-button.tovel-secondary label,
.tovel-dark button.tovel-button.tovel-secondary:disabled label { color: rgb(255,255,255); }
.tovel-high-contrast button.tovel-button.tovel-primary, .tovel-high-contrast button.tovel-button.tovel-primary:hover,
.tovel-high-contrast button.tovel-button.tovel-primary:disabled { background-color: rgb(0,60,170); }
button.tovel-button:focus-visible { outline: 2px solid rgba(40,108,240,0.8); outline-offset: 2px; }
button.tovel-button:active { opacity: 0.8; }
button.tovel-button:disabled { opacity: 0.45; }

button.tovel-row, button.tovel-row:hover, button.tovel-row:active, button.tovel-row:disabled {
  background: none; box-shadow: none; border: none; padding: 0; outline: none; filter: none;
}
/* The ring goes round the row's rounded content: the toolkit draws no outline of a
   button whose child fills it. */
button.tovel-row:focus-visible > .tovel-row-content { outline: 2px solid rgba(40,108,240,0.8); outline-offset: 2px; }
button.tovel-row:disabled { opacity: 0.6; }
.tovel-root button.tovel-row { color: rgb(0,0,0); }
.tovel-root.tovel-dark button.tovel-row { color: rgb(255,255,255); }
.tovel-root separator { background-color: rgba(60,60,67,0.29); min-height: 1px; }
.tovel-root.tovel-dark separator { background-color: rgba(84,84,88,0.6); }
.tovel-root.tovel-dark dropdown > button { background-image: none; background-color: rgb(38,38,38);
  color: rgb(255,255,255); border-color: rgba(235,235,245,0.15); box-shadow: none; }
/* The list holds the focus itself only while no row can. */
.tovel-list:focus-visible { outline: 2px solid rgba(40,108,240,0.8); outline-offset: 2px; border-radius: 10px; }
.tovel-row-content { padding: 12px; border-radius: 10px; background-color: transparent; }
.tovel-row-content.tovel-selected { background-color: rgba(40,108,240,0.1); }
)css";

}  // namespace

void TovelButtonStyle::apply(Gtk::Button& button) const {
  button.add_css_class("tovel-button");
  // The opposite class is taken off, so a button styled before can change its kind; with both on,
  // the later secondary rules would win over the primary ones.
  button.remove_css_class(primary ? "tovel-secondary" : "tovel-primary");
  button.add_css_class(primary ? "tovel-primary" : "tovel-secondary");
}

// Copies the title byte by byte, marking one match at most. "Save_as" with 's' becomes
// "_Save__as": the capital S takes the mark, the underscore is doubled, and the last s stays plain
// because the mark is spent. A letter that is not in the title leaves the label without a mark.
std::string withAltLetter(std::string_view title, char letter) {
  std::string label;
  bool marked = false;
  for (const char c : title) {
    // A single underscore would itself be read as the Alt mark. Since this branch comes first, an
    // underscore can never be chosen as the letter.
    if (c == '_') {
      label += "__";
      continue;
    }
    // The casts keep bytes above 127 from reaching tolower as negative numbers, for which it is
    // undefined.
    if (!marked && std::tolower(static_cast<unsigned char>(c)) == std::tolower(static_cast<unsigned char>(letter))) {
      label += '_';
      marked = true;
    }
    label += c;
  }
  return label;
}

void nameOnce(GtkWidget* button, const std::string& title) {
  // The relation is dropped before the name is set, so that a screen reader does not take the name
  // from the inner label as well. The -1 below ends the argument list.
  gtk_accessible_reset_relation(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, title.c_str(), -1);
}

void setLabel(Gtk::Button& button, std::string_view title, char altLetter) {
  button.set_label(withAltLetter(title, altLetter));
  // Named after the label is set, so this replaces any name the toolkit gives along with it. The
  // name is the plain title, without mark or doubled underscores.
  nameOnce(GTK_WIDGET(button.gobj()), std::string(title));
}

Gtk::Button* TovelButtonStyle::make(std::string_view label, char altLetter) const {
  // A managed widget belongs to the container it is added to, so the caller places it and does not
  // delete it.
  auto* button = Gtk::make_managed<Gtk::Button>();
  // Without this the marks from withAltLetter would show as plain underscores and Alt would do
  // nothing.
  button->set_use_underline(true);
  setLabel(*button, label, altLetter);
  apply(*button);
  // Keeps the button at its natural width instead of letting it fill the space it is given.
  button->set_halign(Gtk::Align::START);
  return button;
}

void installViewStyle(const Glib::RefPtr<Gdk::Display>& display) {
  if (!display) return;
  static constexpr const char* installedKey = "tovel-view-style";
  // A second call for the same display stops here; otherwise each call would add one more copy of
  // the sheet.
  if (display->get_data(installedKey)) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(viewStyleSheet);
  Gtk::StyleContext::add_provider_for_display(display, provider, viewStylePriority);
  // The display keeps the provider; the mark only remembers that it has one.
  display->set_data(installedKey, provider.get());
}

// Looks for the name as a part of the theme's, so variants such as "HighContrastInverse" or
// "HighContrast:dark" count too. Without forced theme or settings the name stays empty and the
// answer is false.
bool highContrastTheme(Gtk::Widget& widget) {
  // GTK_THEME, where set, is the theme whatever the desktop's setting says.
  std::string theme;
  // A variable that is set but empty counts as unset and leaves the choice to the settings.
  if (const char* forced = g_getenv("GTK_THEME"); forced && *forced) {
    theme = forced;
  } else if (auto settings = Gtk::Settings::get_for_display(widget.get_display())) {
    theme = settings->property_gtk_theme_name().get_value();
  }
  return theme.find("HighContrast") != std::string::npos;
}

void applyColorScheme(Gtk::Widget& root, ColorScheme scheme) {
  root.add_css_class("tovel-root");
  // The theme is looked up on each call, so after a theme change this has to be called again for
  // the colours to follow.
  if (highContrastTheme(root)) {
    root.add_css_class("tovel-high-contrast");
  } else {
    root.remove_css_class("tovel-high-contrast");
  }
  // The other scheme's class is removed each time, so one root can switch back and forth; a
  // leftover tovel-dark would keep the dark rules in force on a light window.
  if (scheme == ColorScheme::dark) {
    root.remove_css_class("tovel-light");
    root.add_css_class("tovel-dark");
  } else {
    root.remove_css_class("tovel-dark");
    root.add_css_class("tovel-light");
  }
}

void setTextStyle(Gtk::Label& label, TextStyle style, bool secondary) {
  // Indexed by the TextStyle value, so the order must be that of the enum: caption is 4 and gives
  // "tovel-caption", captionMonospaced is 5 and gives "tovel-mono". A new style needs its class at
  // the same place.
  static constexpr const char* classes[] = {"tovel-title2", "tovel-headline", "tovel-body",
                                            "tovel-subheadline", "tovel-caption", "tovel-mono"};
  // All the size classes go first, so a label restyled from title2 to body does not keep the bold
  // of the title.
  for (const char* name : classes) label.remove_css_class(name);
  label.add_css_class(classes[static_cast<int>(style)]);
  if (secondary) {
    label.add_css_class("tovel-secondary");
  } else {
    label.remove_css_class("tovel-secondary");
  }
}

Gtk::Label* makeText(const std::string& text, TextStyle style, bool secondary) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  // This sets the text at the left edge inside the label; the next line does the same for the
  // label inside its parent.
  label->set_xalign(0);
  label->set_halign(Gtk::Align::START);
  label->set_wrap(true);
  // Lines break between words where they can, and inside a word that is too long for the line,
  // such as an identifier.
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  setTextStyle(*label, style, secondary);
  return label;
}

}  // namespace tovel
