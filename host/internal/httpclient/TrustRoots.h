#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <openssl/ssl.h>

#include "common/OpenSSLHandles.h"

namespace engine::httpclient {

// The roots a TLS chain must lead to: the platform's (OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR override) or a private pool and nothing else.
class TrustRoots {
 public:
  static TrustRoots platform() { return TrustRoots(true, nullptr); }
  static TrustRoots privatePool(const std::vector<halcyra::X509Handle>& certificates);
  // Shares the store (taking a reference of its own).
  static TrustRoots privateStore(X509_STORE* store);

  bool isPlatform() const { return platform_; }
  // Makes the roots the only ones of a new TLS context.
  bool installInto(SSL_CTX* context) const;

 private:
  TrustRoots(bool platform, std::shared_ptr<X509_STORE> store) : platform_(platform), store_(std::move(store)) {}
  bool platform_;
  std::shared_ptr<X509_STORE> store_;  // null for a private pool that could not be built
};

// Runs after the chain has been verified, with the peer's leaf certificate; false
// fails the handshake.
using ConnectionCheck = std::function<bool(X509* leaf)>;

}  // namespace engine::httpclient
