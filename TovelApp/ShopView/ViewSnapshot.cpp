/*
 * Brings a view on screen at an exact size and writes a picture of it to a PNG file. presentAtSize
 * runs the main loop until a frame has been painted with the content at that size, or ten seconds
 * pass. renderToPng then has a laid-out widget and a renderer to work with; it draws the widget
 * into a texture and saves that. Both answer false on failure.
 */
#include <functional>

#include <gtk/gtk.h>

#include "TovelApp/ShopView/FoundationView.h"

namespace tovel {

bool renderToPng(Gtk::Widget& widget, const std::string& path, int scale) {
  const int width = widget.get_width();
  const int height = widget.get_height();
  // The renderer belongs to the window around the widget, so a widget outside one cannot be drawn.
  GtkNative* native = widget.get_native() ? widget.get_native()->gobj() : nullptr;
  if (width <= 0 || height <= 0 || !native) return false;
  GskRenderer* renderer = gtk_native_get_renderer(native);
  if (!renderer) return false;

  GdkPaintable* paintable = gtk_widget_paintable_new(widget.gobj());
  GtkSnapshot* snapshot = gtk_snapshot_new();
  // Scaling the drawing, not the finished image, keeps text and edges sharp.
  gtk_snapshot_scale(snapshot, static_cast<float>(scale), static_cast<float>(scale));
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  // This also frees the snapshot; the node is null when nothing was drawn.
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return false;
  // The viewport is in scaled pixels: a 400 by 300 widget at scale 2 gives an 800 by 600 picture.
  const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width * scale),
                                                      static_cast<float>(height * scale));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  if (!texture) return false;
  const bool saved = gdk_texture_save_to_png(texture, path.c_str());
  g_object_unref(texture);
  return saved;
}

bool presentAtSize(Gtk::Window& window, Gtk::Widget& content, int width, int height) {
  if (window.get_child() != &content) window.set_child(content);
  window.set_default_size(width, height);
  window.present();
  bool expired = false;
  const guint timer = g_timeout_add_seconds(
      10, [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  auto atSize = [&] { return content.get_mapped() && content.get_width() == width && content.get_height() == height; };
  // Ready when a frame has been painted with the view at the size: only then is its
  // layout done and a picture of it complete.
  int paintedAtSize = 0;
  gulong painted = 0;
  GdkFrameClock* clock = nullptr;
  while (!expired && paintedAtSize == 0) {
    // The window may have no surface in the first rounds, so the clock is looked up until there is
    // one, and connected once.
    if (!clock && window.get_surface()) {
      clock = gdk_surface_get_frame_clock(window.get_surface()->gobj());
      struct Watch {
        int* count;
        std::function<bool()> atSize;
      };
      painted = g_signal_connect_data(
          clock, "after-paint",
          G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
            auto* watch = static_cast<Watch*>(data);
            if (watch->atSize()) ++*watch->count;
          }),
          new Watch{&paintedAtSize, atSize},
          [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
      // Asks for a frame even if nothing has changed, so that the handler runs.
      gtk_widget_queue_draw(content.gobj());
    }
    // Blocks until something happens; the timer makes sure that something does.
    g_main_context_iteration(nullptr, TRUE);
  }
  // The handler points at locals of this function, so it must go before the return; disconnecting
  // also deletes the Watch.
  if (clock) g_signal_handler_disconnect(clock, painted);
  // An expired timer has already removed itself.
  if (!expired) g_source_remove(timer);
  return !expired && atSize();
}

}  // namespace tovel
