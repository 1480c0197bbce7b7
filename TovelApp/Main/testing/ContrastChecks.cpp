// The contrast of every text the window draws against what it is drawn on.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "TovelApp/Main/testing/ViewStates.h"
#include "TovelApp/Main/testing/WindowChecks.h"
#include "TovelApp/Main/testing/WindowDriving.h"
#include "TovelApp/ShopView/TovelButtonStyle.h"

namespace tovel::testprogram {

namespace {

// WCAG's relative luminance of an sRGB colour.
double luminance(const std::array<int, 3>& rgb) {
  auto linear = [](int channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
}

double contrast(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

void WindowChecks::textContrast() {
  std::vector<std::string> failures;
  // A high-contrast theme asks for the enhanced ratio.
  const double least = highContrastTheme(view) ? 7.0 : 4.5;
  auto state = busiestShop();
  // The selected row's tint under its texts, and a notice beside an error.
  show(state);
  nextFrame(window);
  const auto shot = picture(view);
  if (!shot) {
    report("text-contrast", {"no picture of the window"});
    return;
  }
  double lowest = 100;
  int measured = 0;
  // Every text shown and not turned off: a turned-off control is exempt.
  for (auto* widget : find(view, [](Gtk::Widget& w) {
         return GTK_IS_LABEL(w.gobj()) && w.get_mapped() && w.is_sensitive() &&
                !std::string(gtk_label_get_text(GTK_LABEL(w.gobj()))).empty();
       })) {
    const auto at = bounds(*widget, view);
    if (!at) continue;
    const int x0 = std::max(0, static_cast<int>(at->origin.x));
    const int y0 = std::max(0, static_cast<int>(at->origin.y));
    const int x1 = std::min(shot->width, static_cast<int>(at->origin.x + at->size.width));
    const int y1 = std::min(shot->height, static_cast<int>(at->origin.y + at->size.height));
    // What it is drawn on is the colour most of its box has; the text, the one that
    // stands out from it most.
    std::map<std::array<int, 3>, int> counts;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) ++counts[shot->rgb(x, y)];
    }
    if (counts.size() < 2) continue;
    const auto background =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    double best = 1;
    for (const auto& [colour, count] : counts) best = std::max(best, contrast(colour, background));
    ++measured;
    lowest = std::min(lowest, best);
    if (best < least) {
      char text[160];
      std::snprintf(text, sizeof text, "\"%s\" at %.2f:1 on rgb(%d,%d,%d)", gtk_label_get_text(GTK_LABEL(widget->gobj())),
                    best, background[0], background[1], background[2]);
      failures.emplace_back(text);
    }
  }
  char line[96];
  std::snprintf(line, sizeof line, "contrast texts=%d lowest=%.2f least=%.1f", measured, lowest, least);
  std::fputs((std::string(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (measured < 10) failures.push_back("only " + std::to_string(measured) + " texts measured");
  report("text-contrast", failures);
}

}  // namespace tovel::testprogram
