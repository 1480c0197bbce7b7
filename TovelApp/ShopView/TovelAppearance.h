#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <gio/gio.h>

namespace tovel {

enum class ColorScheme { light, dark };

// The user's choice of colours for the window, stored under the appearance key.
enum class TovelAppearance { system, light, dark };

inline constexpr std::array<TovelAppearance, 3> allAppearances{TovelAppearance::system, TovelAppearance::light,
                                                               TovelAppearance::dark};

std::string_view rawValue(TovelAppearance appearance);
std::string_view title(TovelAppearance appearance);
// None for system: the desktop decides.
std::optional<ColorScheme> colorScheme(TovelAppearance appearance);
// Anything but one of the three raw values reads as system.
TovelAppearance appearanceFromRaw(std::string_view raw);

// The desktop's colour scheme as the settings portal tells it
// (org.freedesktop.appearance color-scheme), followed while the object lives. Light
// when there is no session bus, no portal, or the desktop states no preference.
class SystemColorScheme {
 public:
  explicit SystemColorScheme(std::function<void(ColorScheme)> changed);
  ~SystemColorScheme();
  SystemColorScheme(const SystemColorScheme&) = delete;
  SystemColorScheme& operator=(const SystemColorScheme&) = delete;

  ColorScheme current() const { return current_; }
  // The portal's value: 1 prefers dark; 0 (no preference), 2 (prefers light) and
  // anything else are light.
  static ColorScheme fromPortalValue(GVariant* value);

 private:
  void set(ColorScheme scheme);
  static void onRead(GObject* source, GAsyncResult* result, gpointer self);
  static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                       gpointer self);

  std::function<void(ColorScheme)> changed_;
  ColorScheme current_ = ColorScheme::light;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace tovel
