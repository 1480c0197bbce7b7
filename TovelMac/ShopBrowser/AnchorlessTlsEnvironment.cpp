#include "TovelMac/ShopBrowser/AnchorlessTlsEnvironment.h"

#include <filesystem>

#include <gio/gio.h>

#include "TovelMac/ShopBrowser/AnchorlessTlsBackendName.h"

namespace tovel {

namespace {
// The directory named to the engine's processes, once they are told of one.
std::string& directoryInUse() {
  static std::string directory;
  return directory;
}
}  // namespace

std::string anchorlessTlsModuleDirectory(const std::string& executable) {
  return (std::filesystem::path(executable).parent_path().parent_path() / "lib" / "halcyra-tovel" / "gio-modules")
      .string();
}

void useAnchorlessTls(const std::string& moduleDirectory) {
  // Directories named here come on top of GIO's own, where glib-networking lies.
  std::string modules = moduleDirectory;
  if (const char* others = g_getenv("GIO_EXTRA_MODULES"); others != nullptr && *others != '\0') {
    modules += G_SEARCHPATH_SEPARATOR_S;
    modules += others;
  }
  g_setenv("GIO_EXTRA_MODULES", modules.c_str(), TRUE);
  g_setenv("GIO_USE_TLS", TOVEL_ANCHORLESS_TLS_BACKEND, TRUE);
  directoryInUse() = moduleDirectory;
}

void shareAnchorlessTlsWithSandbox(WebKitWebContext* context) {
  static constexpr const char* sharedKey = "tovel-anchorless-tls-shared";
  if (directoryInUse().empty() || g_object_get_data(G_OBJECT(context), sharedKey) != nullptr) return;
  // The engine takes no path once a web process runs; the mark makes it once.
  webkit_web_context_add_path_to_sandbox(context, directoryInUse().c_str(), TRUE);
  g_object_set_data(G_OBJECT(context), sharedKey, GINT_TO_POINTER(1));
}

bool anchorlessTlsInUse() {
  GTlsBackend* backend = g_tls_backend_get_default();
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_TLS_BACKEND_EXTENSION_POINT_NAME);
  GIOExtension* ours = point != nullptr ? g_io_extension_point_get_extension_by_name(point, TOVEL_ANCHORLESS_TLS_BACKEND)
                                        : nullptr;
  return backend != nullptr && ours != nullptr && G_OBJECT_TYPE(backend) == g_io_extension_get_type(ours);
}

}  // namespace tovel
