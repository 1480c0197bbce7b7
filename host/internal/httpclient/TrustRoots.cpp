#include "host/internal/httpclient/TrustRoots.h"

#include <openssl/x509_vfy.h>

namespace engine::httpclient {

namespace {

std::shared_ptr<X509_STORE> share(X509_STORE* owned) {
  return std::shared_ptr<X509_STORE>(owned, [](X509_STORE* store) { X509_STORE_free(store); });
}

}  // namespace

TrustRoots TrustRoots::privatePool(const std::vector<halcyra::X509Handle>& certificates) {
  // An empty store (also when a certificate cannot be added) verifies no chain at all.
  auto store = share(X509_STORE_new());
  if (store != nullptr) {
    for (const auto& certificate : certificates) X509_STORE_add_cert(store.get(), certificate.get());
  }
  return TrustRoots(false, std::move(store));
}

TrustRoots TrustRoots::privateStore(X509_STORE* store) {
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return TrustRoots(false, nullptr);
  return TrustRoots(false, share(store));
}

bool TrustRoots::installInto(SSL_CTX* context) const {
  if (platform_) return SSL_CTX_set_default_verify_paths(context) == 1;
  if (store_ == nullptr) return false;
  // Replaces whatever the context had, so no other root can sneak in.
  SSL_CTX_set1_cert_store(context, store_.get());
  return true;
}

}  // namespace engine::httpclient
