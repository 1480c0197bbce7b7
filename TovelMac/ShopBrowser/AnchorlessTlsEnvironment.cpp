#include "TovelMac/ShopBrowser/AnchorlessTlsEnvironment.h"

#include <filesystem>

#include <gio/gio.h>

#include "TovelMac/ShopBrowser/AnchorlessTlsBackendName.h"

namespace tovel {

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
}

bool anchorlessTlsInUse() {
  GTlsBackend* backend = g_tls_backend_get_default();
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_TLS_BACKEND_EXTENSION_POINT_NAME);
  GIOExtension* ours = point != nullptr ? g_io_extension_point_get_extension_by_name(point, TOVEL_ANCHORLESS_TLS_BACKEND)
                                        : nullptr;
  return backend != nullptr && ours != nullptr && G_OBJECT_TYPE(backend) == g_io_extension_get_type(ours);
}

}  // namespace tovel
