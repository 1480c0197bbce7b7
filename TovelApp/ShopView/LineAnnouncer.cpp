/*
 * Compares the lines shown now with those of the previous call and puts only the new ones on the
 * focused widget, or on the root, as an accessible description, withdrawing the earlier one first.
 */
#include "TovelApp/ShopView/LineAnnouncer.h"

#include <algorithm>

namespace tovel {

LineAnnouncer::~LineAnnouncer() { takeBack(); }

void LineAnnouncer::takeBack() {
  if (!described_) return;
  gtk_accessible_reset_property(GTK_ACCESSIBLE(described_), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
  // Must come before described_ is cleared: GLib holds the address of this member and would
  // otherwise write to it when the widget dies.
  g_object_remove_weak_pointer(G_OBJECT(described_), &described_);
  described_ = nullptr;
  said_.clear();
}

void LineAnnouncer::show(const std::vector<std::string>& lines) {
  std::string fresh;
  for (const auto& line : lines) {
    if (line.empty() || std::find(shown_.begin(), shown_.end(), line) != shown_.end()) continue;
    fresh += (fresh.empty() ? "" : " ") + line;
  }
  shown_ = lines;
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(area_.gobj()));
  if (!root) return;
  GtkWidget* focus = gtk_root_get_focus(root);
  GtkWidget* target = focus ? focus : GTK_WIDGET(root);
  const bool stillShown = std::any_of(lines.begin(), lines.end(),
                                      [&](const std::string& line) { return !line.empty() && said_.find(line) != std::string::npos; });
  // With nothing new to say, the description stays while its widget is the target and one of its
  // lines is still shown.
  if (described_ && (described_ != target || !fresh.empty() || !stillShown)) takeBack();
  if (fresh.empty()) return;
  gtk_accessible_update_property(GTK_ACCESSIBLE(target), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, fresh.c_str(), -1);
  described_ = target;
  g_object_add_weak_pointer(G_OBJECT(described_), &described_);
  said_ = fresh;
}

}  // namespace tovel
