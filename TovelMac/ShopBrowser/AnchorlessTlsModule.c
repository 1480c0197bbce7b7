// A GIO module for the web engine's network process: TLS from glib-networking's gnutls
// backend, but a default database that vouches for no chain. The engine gives a
// network session no trust store of its own, so this is what makes every certificate
// the console meets a TLS error, which only the shop's trust can turn into an allowed
// certificate for its host.
#include <gio/gio.h>
#include <gmodule.h>

#include "TovelMac/ShopBrowser/AnchorlessTlsBackendName.h"

typedef struct {
  GTlsDatabase parent;
} AnchorlessDatabase;
typedef struct {
  GTlsDatabaseClass parent;
} AnchorlessDatabaseClass;

G_DEFINE_DYNAMIC_TYPE(AnchorlessDatabase, anchorless_database, G_TYPE_TLS_DATABASE)

static GTlsCertificateFlags verify_chain(GTlsDatabase* database, GTlsCertificate* chain, const gchar* purpose,
                                         GSocketConnectable* identity, GTlsInteraction* interaction,
                                         GTlsDatabaseVerifyFlags flags, GCancellable* cancellable, GError** error) {
  (void)database, (void)chain, (void)purpose, (void)identity, (void)interaction, (void)flags, (void)error;
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return G_TLS_CERTIFICATE_GENERIC_ERROR;
  return G_TLS_CERTIFICATE_UNKNOWN_CA;
}

// Nothing is found here: there are no certificates to look up.
static gchar* create_handle(GTlsDatabase* database, GTlsCertificate* certificate) {
  (void)database, (void)certificate;
  return NULL;
}
static GTlsCertificate* lookup_for_handle(GTlsDatabase* database, const gchar* handle, GTlsInteraction* interaction,
                                          GTlsDatabaseLookupFlags flags, GCancellable* cancellable, GError** error) {
  (void)database, (void)handle, (void)interaction, (void)flags, (void)cancellable, (void)error;
  return NULL;
}
static GTlsCertificate* lookup_issuer(GTlsDatabase* database, GTlsCertificate* certificate,
                                      GTlsInteraction* interaction, GTlsDatabaseLookupFlags flags,
                                      GCancellable* cancellable, GError** error) {
  (void)database, (void)certificate, (void)interaction, (void)flags, (void)cancellable, (void)error;
  return NULL;
}
static GList* lookup_issued_by(GTlsDatabase* database, GByteArray* issuer, GTlsInteraction* interaction,
                               GTlsDatabaseLookupFlags flags, GCancellable* cancellable, GError** error) {
  (void)database, (void)issuer, (void)interaction, (void)flags, (void)cancellable, (void)error;
  return NULL;
}

static void anchorless_database_class_init(AnchorlessDatabaseClass* klass) {
  GTlsDatabaseClass* database = G_TLS_DATABASE_CLASS(klass);
  database->verify_chain = verify_chain;
  database->create_certificate_handle = create_handle;
  database->lookup_certificate_for_handle = lookup_for_handle;
  database->lookup_certificate_issuer = lookup_issuer;
  database->lookup_certificates_issued_by = lookup_issued_by;
}
static void anchorless_database_class_finalize(AnchorlessDatabaseClass* klass) { (void)klass; }
static void anchorless_database_init(AnchorlessDatabase* database) { (void)database; }

typedef struct {
  GObject parent;
  GTlsDatabase* database;
} AnchorlessBackend;
typedef struct {
  GObjectClass parent;
} AnchorlessBackendClass;

static void anchorless_backend_interface_init(GTlsBackendInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(AnchorlessBackend, anchorless_backend, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(G_TYPE_TLS_BACKEND, anchorless_backend_interface_init))

// The gnutls backend everything but the default database comes from. The interface's
// type getters take no backend, so it is one for the process, made with the first
// backend (GIO makes the default backend once, after every module has been loaded).
static GTlsBackend* gnutls = NULL;

static void anchorless_backend_init(AnchorlessBackend* backend) {
  backend->database = G_TLS_DATABASE(g_object_new(anchorless_database_get_type(), NULL));
  if (gnutls != NULL) return;
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_TLS_BACKEND_EXTENSION_POINT_NAME);
  GIOExtension* extension = point != NULL ? g_io_extension_point_get_extension_by_name(point, "gnutls") : NULL;
  if (extension != NULL) gnutls = G_TLS_BACKEND(g_object_new(g_io_extension_get_type(extension), NULL));
}

static void anchorless_backend_finalize(GObject* object) {
  g_clear_object(&((AnchorlessBackend*)object)->database);
  G_OBJECT_CLASS(anchorless_backend_parent_class)->finalize(object);
}

static void anchorless_backend_class_init(AnchorlessBackendClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = anchorless_backend_finalize;
}
static void anchorless_backend_class_finalize(AnchorlessBackendClass* klass) { (void)klass; }

// Without gnutls there is no TLS at all, never one that trusts the system's roots.
static gboolean supports_tls(GTlsBackend* backend) {
  (void)backend;
  return gnutls != NULL && g_tls_backend_supports_tls(gnutls);
}
static gboolean supports_dtls(GTlsBackend* backend) {
  (void)backend;
  return gnutls != NULL && g_tls_backend_supports_dtls(gnutls);
}
static GTlsDatabase* default_database(GTlsBackend* backend) {
  return G_TLS_DATABASE(g_object_ref(((AnchorlessBackend*)backend)->database));
}
static GType certificate_type(void) { return gnutls != NULL ? g_tls_backend_get_certificate_type(gnutls) : G_TYPE_INVALID; }
static GType client_type(void) { return gnutls != NULL ? g_tls_backend_get_client_connection_type(gnutls) : G_TYPE_INVALID; }
static GType server_type(void) { return gnutls != NULL ? g_tls_backend_get_server_connection_type(gnutls) : G_TYPE_INVALID; }
static GType file_database_type(void) {
  return gnutls != NULL ? g_tls_backend_get_file_database_type(gnutls) : G_TYPE_INVALID;
}
static GType dtls_client_type(void) {
  return gnutls != NULL ? g_tls_backend_get_dtls_client_connection_type(gnutls) : G_TYPE_INVALID;
}
static GType dtls_server_type(void) {
  return gnutls != NULL ? g_tls_backend_get_dtls_server_connection_type(gnutls) : G_TYPE_INVALID;
}

static void anchorless_backend_interface_init(GTlsBackendInterface* iface) {
  iface->supports_tls = supports_tls;
  iface->supports_dtls = supports_dtls;
  iface->get_default_database = default_database;
  iface->get_certificate_type = certificate_type;
  iface->get_client_connection_type = client_type;
  iface->get_server_connection_type = server_type;
  iface->get_file_database_type = file_database_type;
  iface->get_dtls_client_connection_type = dtls_client_type;
  iface->get_dtls_server_connection_type = dtls_server_type;
}

G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
  anchorless_database_register_type(G_TYPE_MODULE(module));
  anchorless_backend_register_type(G_TYPE_MODULE(module));
  // Lowest priority: chosen only where GIO_USE_TLS names it.
  g_io_extension_point_implement(G_TLS_BACKEND_EXTENSION_POINT_NAME, anchorless_backend_get_type(),
                                 TOVEL_ANCHORLESS_TLS_BACKEND, -1000);
  // The backend's types must outlive every connection made with them.
  g_type_module_use(G_TYPE_MODULE(module));
}

G_MODULE_EXPORT void g_io_module_unload(GIOModule* module) { (void)module; }

G_MODULE_EXPORT char** g_io_module_query(void) {
  char* points[] = {G_TLS_BACKEND_EXTENSION_POINT_NAME, NULL};
  return g_strdupv(points);
}
