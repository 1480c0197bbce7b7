/*
 * Maps the user's appearance choice to its stored text, title and colour scheme, and follows the
 * desktop's own scheme over D-Bus. SystemColorScheme starts out light, subscribes to the portal's
 * change signal and then asks for the present value without blocking. Both answers pass through
 * fromPortalValue into set, which tells the owner only of real changes. The D-Bus callbacks hold a
 * bare pointer to the object and run in the main context of the thread that built it, so that
 * context must be iterated for anything to arrive.
 */
#include "TovelApp/ShopView/TovelAppearance.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tovel {

std::string_view rawValue(TovelAppearance appearance) {
  switch (appearance) {
    case TovelAppearance::light:
      return "light";
    case TovelAppearance::dark:
      return "dark";
    case TovelAppearance::system:
      // Leaves the switch for the shared return below, which also answers for a value outside the
      // enumerators.
      break;
  }
  return "system";
}

std::string_view title(TovelAppearance appearance) {
  switch (appearance) {
    case TovelAppearance::light:
      return "Light";
    case TovelAppearance::dark:
      return "Dark";
    case TovelAppearance::system:
      break;
  }
  return "System";
}

std::optional<ColorScheme> colorScheme(TovelAppearance appearance) {
  switch (appearance) {
    case TovelAppearance::light:
      return ColorScheme::light;
    case TovelAppearance::dark:
      return ColorScheme::dark;
    case TovelAppearance::system:
      break;
  }
  return std::nullopt;
}

TovelAppearance appearanceFromRaw(std::string_view raw) {
  for (const auto appearance : allAppearances) {
    // The match is exact and case-sensitive: "dark" gives dark, while the title "Dark" falls
    // through to system.
    if (rawValue(appearance) == raw) return appearance;
  }
  return TovelAppearance::system;
}

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* schemeKey = "color-scheme";

// Without an address GLib would autolaunch a bus through the X display: a process of
// its own that nobody ends. Only a bus that is already there is asked.
bool sessionBusExists() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // With an error code, exists answers false on a failure such as a denied directory instead of
  // throwing.
  std::error_code ignored;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

}  // namespace

// Works on a reference of its own, so the caller's value is left as it was, and null gives light.
// A uint32 1 inside two variants goes round the loop twice and gives dark; a uint32 2 inside one
// goes round once and gives light.
ColorScheme SystemColorScheme::fromPortalValue(GVariant* value) {
  // Read answers v(v(u)) on older portals and v(u) on newer ones; unwrap every variant.
  GVariant* inner = value ? g_variant_ref(value) : nullptr;
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    // The child comes with its own reference, so the wrapper can be released right after; it must
    // not be released before.
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  ColorScheme scheme = ColorScheme::light;
  // The type is checked before the number is read, because g_variant_get_uint32 accepts no other
  // type.
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(inner) == 1) {
    scheme = ColorScheme::dark;
  }
  if (inner) g_variant_unref(inner);
  return scheme;
}

SystemColorScheme::SystemColorScheme(std::function<void(ColorScheme)> changed) : changed_(std::move(changed)) {
  if (!sessionBusExists()) return;
  GError* failure = nullptr;
  // This blocks until the bus is connected. On failure bus_ stays null, no callback is registered
  // and the scheme stays light.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (!bus_) {
    g_clear_error(&failure);
    return;
  }
  // Subscribed before the read, so a change made between the two is not missed. The namespace is
  // matched against the signal's first argument, which keeps other settings groups away.
  subscription_ = g_dbus_connection_signal_subscribe(bus_, portalName, settingsInterface, "SettingChanged", portalPath,
                                                     appearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, this,
                                                     nullptr);
  cancellable_ = g_cancellable_new();
  // A portal that is not running is not started for this. That case, a wait over 2000 ms or a
  // reply of another type reaches onRead as an error.
  g_dbus_connection_call(bus_, portalName, portalPath, settingsInterface, "Read",
                         g_variant_new("(ss)", appearanceNamespace, schemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, cancellable_, &onRead, this);
}

SystemColorScheme::~SystemColorScheme() {
  if (cancellable_) {
    // The pending read still runs its callback once, after this object is gone: it
    // sees the cancellation and touches nothing.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_) {
    // Ends the signals that carry this pointer while the connection is still held.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void SystemColorScheme::set(ColorScheme scheme) {
  if (scheme == current_) return;
  // Stored before the callback runs, so current() already gives the new scheme inside it. A first
  // answer of light equals the starting value and calls nothing.
  current_ = scheme;
  if (changed_) changed_(scheme);
}

void SystemColorScheme::onRead(GObject* source, GAsyncResult* result, gpointer self) {
  GError* failure = nullptr;
  // self may be gone by now, so it is not used until a reply is in hand.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
  if (!reply) {
    // No portal, or this object was destroyed: stay light.
    g_clear_error(&failure);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  static_cast<SystemColorScheme*>(self)->set(fromPortalValue(value));
  g_variant_unref(value);
  g_variant_unref(reply);
}

void SystemColorScheme::onSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                 GVariant* parameters, gpointer self) {
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from parameters and must not be freed; the variant is a new
  // reference, released below.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  // The subscription filters by namespace only, so changes of other keys in it arrive here too and
  // are dropped.
  if (std::strcmp(space, appearanceNamespace) == 0 && std::strcmp(key, schemeKey) == 0) {
    static_cast<SystemColorScheme*>(self)->set(fromPortalValue(value));
  }
  g_variant_unref(value);
}

}  // namespace tovel
