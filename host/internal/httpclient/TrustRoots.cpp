#include "host/internal/httpclient/TrustRoots.h"

#include <openssl/x509_vfy.h>

namespace engine::httpclient {

TrustRoots TrustRoots::privatePool(std::vector<halcyra::X509Handle> certificates) {
  return TrustRoots(std::make_shared<const std::vector<halcyra::X509Handle>>(std::move(certificates)));
}

bool TrustRoots::installInto(SSL_CTX* context) const {
  if (pool_ == nullptr) return SSL_CTX_set_default_verify_paths(context) == 1;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  for (const auto& certificate : *pool_) {
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      X509_STORE_free(store);
      return false;
    }
  }
  // Replaces whatever the context had, so no other root can sneak in.
  SSL_CTX_set_cert_store(context, store);
  return true;
}

}  // namespace engine::httpclient
