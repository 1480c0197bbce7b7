#include "TovelApp/Main/testing/WindowDriving.h"

#include <algorithm>

namespace tovel::testprogram {

bool runUntil(const std::function<bool()>& done, int guardSeconds) {
  bool expired = false;
  const guint guard = g_timeout_add_seconds(
      guardSeconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return !expired;
}

bool nextFrame(GtkWidget* window) {
  GtkNative* native = gtk_widget_get_native(window);
  GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
  if (!surface) return false;
  GdkFrameClock* clock = gdk_surface_get_frame_clock(surface);
  bool painted = false;
  const gulong handler = g_signal_connect_swapped(clock, "after-paint",
                                                  G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
  gtk_widget_queue_draw(window);
  gtk_widget_queue_resize(window);
  const bool done = runUntil([&] { return painted; });
  g_signal_handler_disconnect(clock, handler);
  return done;
}

std::array<int, 3> Picture::rgb(int x, int y) const {
  const guchar* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return {p[2], p[1], p[0]};
}

double Picture::luminance(int x, int y, int w, int h) const {
  const int left = std::max(0, x), top = std::max(0, y);
  const int right = std::min(width, x + w), bottom = std::min(height, y + h);
  double sum = 0;
  int count = 0;
  for (int row = top; row < bottom; ++row) {
    for (int column = left; column < right; ++column) {
      // Only what is drawn solid: the see-through margins of a window are not its colour.
      if (bytes[(static_cast<std::size_t>(row) * width + column) * 4 + 3] != 255) continue;
      const auto [r, g, b] = rgb(column, row);
      sum += 0.299 * r + 0.587 * g + 0.114 * b;
      ++count;
    }
  }
  return count ? sum / count : -1;
}

std::optional<Picture> picture(GtkWidget* widget) {
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  GtkNative* native = gtk_widget_get_native(widget);
  if (width <= 0 || height <= 0 || !native) return std::nullopt;
  GskRenderer* renderer = gtk_native_get_renderer(native);
  if (!renderer) return std::nullopt;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return std::nullopt;
  const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  if (!texture) return std::nullopt;
  Picture result;
  result.width = gdk_texture_get_width(texture);
  result.height = gdk_texture_get_height(texture);
  result.bytes.resize(static_cast<std::size_t>(result.width) * result.height * 4);
  gdk_texture_download(texture, result.bytes.data(), static_cast<gsize>(result.width) * 4);
  g_object_unref(texture);
  return result;
}

std::optional<graphene_rect_t> bounds(GtkWidget* widget, GtkWidget* in) {
  graphene_rect_t rect;
  if (!gtk_widget_compute_bounds(widget, in, &rect)) return std::nullopt;
  return rect;
}

std::vector<Gtk::Widget*> find(Gtk::Widget& root, const std::function<bool(Gtk::Widget&)>& take) {
  std::vector<Gtk::Widget*> found;
  for (auto* child = root.get_first_child(); child; child = child->get_next_sibling()) {
    if (take(*child)) {
      found.push_back(child);
      continue;
    }
    const auto inner = find(*child, take);
    found.insert(found.end(), inner.begin(), inner.end());
  }
  return found;
}

bool isControl(Gtk::Widget& widget) {
  GtkWidget* w = widget.gobj();
  return GTK_IS_BUTTON(w) || GTK_IS_ENTRY(w) || GTK_IS_PASSWORD_ENTRY(w) || GTK_IS_DROP_DOWN(w);
}

std::string describe(GtkWidget* w) {
  if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) return gtk_button_get_label(GTK_BUTTON(w));
  if (GTK_IS_ENTRY(w) && gtk_entry_get_placeholder_text(GTK_ENTRY(w))) {
    return std::string("entry ") + gtk_entry_get_placeholder_text(GTK_ENTRY(w));
  }
  if (GTK_IS_PASSWORD_ENTRY(w)) {
    gchar* placeholder = nullptr;
    g_object_get(w, "placeholder-text", &placeholder, nullptr);
    std::string name = std::string("password ") + (placeholder ? placeholder : "");
    g_free(placeholder);
    return name;
  }
  return G_OBJECT_TYPE_NAME(w);
}

void pressTab(Gtk::Window& window, bool backward) {
  // The signal that the window's Tab and Shift+Tab bindings emit.
  g_signal_emit_by_name(window.gobj(), "move-focus", backward ? GTK_DIR_TAB_BACKWARD : GTK_DIR_TAB_FORWARD);
}

}  // namespace tovel::testprogram
