#pragma once

#include <vector>

#include <openssl/ssl.h>

#include "common/Bytes.h"
#include "common/OpenSSLHandles.h"
#include "host/internal/common/Error.h"

namespace engine::connector {

// The roots of the bootstrap client's TLS: the shop's own issuing certificates, or,
// when the setup's bundle is empty, the platform's trusted roots.
class TrustPool {
 public:
  // True when the platform's roots verify the chain.
  bool usesPlatformRoots() const { return !store_; }
  X509_STORE* store() const { return store_.get(); }
  // The bundle's certificates in order, each a new reference; none for platform roots.
  std::vector<halcyra::X509Handle> certificates() const;

  // Makes this pool the only set of roots of the context: the private store, or the
  // default verify paths (which honour SSL_CERT_FILE and SSL_CERT_DIR).
  common::Status installInto(SSL_CTX* context) const;

 private:
  friend common::Result<TrustPool> trustPool(halcyra::ByteSpan bundle);
  halcyra::X509StoreHandle store_;
  std::vector<halcyra::X509Handle> certificates_;
};

// Reads the bundle strictly: after trimming white space it is one or more PEM blocks of
// type CERTIFICATE without headers, each an X.509 certificate, with only white space
// between and after them. Any other content is invalid_configuration.
common::Result<TrustPool> trustPool(halcyra::ByteSpan bundle);

}  // namespace engine::connector
