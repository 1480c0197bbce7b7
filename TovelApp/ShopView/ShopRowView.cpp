/*
 * Builds the widgets of one shop row and fills them with data. The constructor creates the icon,
 * two text lines and a checkmark, then hands over to show, which can be called again to refresh
 * the same widgets. SymbolLabel pairs an icon with a text, and showText writes into an editable
 * field.
 */
#include "TovelApp/ShopView/ShopViewParts.h"

namespace tovel {

SymbolLabel SymbolLabel::make(const char* symbol, const std::string& text, TextStyle style, bool secondary) {
  SymbolLabel label;
  label.box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  label.box->set_halign(Gtk::Align::START);
  label.image = Gtk::make_managed<Gtk::Image>();
  label.image->set_from_icon_name(symbol);
  hideFromScreenReaders(*label.image);
  label.text = makeText(text, style, secondary);
  if (secondary) label.image->add_css_class("tovel-secondary");
  label.box->append(*label.image);
  label.box->append(*label.text);
  return label;
}

void showText(Gtk::Editable& field, const std::string& text) {
  // Setting the text replaces the whole content and disturbs the cursor, so equal text is left
  // alone. raw() makes this a byte comparison instead of a locale-dependent one.
  if (field.get_text().raw() != text) field.set_text(text);
}

ShopRowView::ShopRowView(const ShopRow& row, bool isSelected) {
  content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  content->add_css_class("tovel-row-content");
  content->set_hexpand(true);

  auto* symbol = Gtk::make_managed<Gtk::Image>();
  symbol->set_from_icon_name(symbols::building);
  hideFromScreenReaders(*symbol);
  symbol->set_valign(Gtk::Align::CENTER);
  content->append(*symbol);

  auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  // Taking the spare width pushes the checkmark to the row's far end.
  lines->set_hexpand(true);
  lines->set_valign(Gtk::Align::CENTER);
  name = makeText("", TextStyle::subheadline);
  name->add_css_class("tovel-strong");
  status = makeText("", TextStyle::caption, true);
  // The sidebar's width holds: long texts wrap instead of widening it.
  name->set_max_width_chars(1);
  status->set_max_width_chars(1);
  lines->append(*name);
  lines->append(*status);
  content->append(*lines);

  checkmark = Gtk::make_managed<Gtk::Image>();
  checkmark->set_from_icon_name(symbols::checkmarkCircle);
  // The row itself is told selected: said again here it would be heard twice.
  hideFromScreenReaders(*checkmark);
  checkmark->add_css_class("tovel-accent");
  checkmark->set_valign(Gtk::Align::CENTER);
  content->append(*checkmark);
  // Comes last because show uses the labels, the checkmark and the content box.
  show(row, isSelected);
}

void ShopRowView::show(const ShopRow& row, bool isSelected) {
  selected = isSelected;
  name->set_text(row.name);
  status->set_text(row.status);
  if (selected) {
    content->add_css_class("tovel-selected");
  } else {
    // A view shown again as unselected must lose the earlier mark.
    content->remove_css_class("tovel-selected");
  }
  checkmark->set_visible(selected);
}

}  // namespace tovel
