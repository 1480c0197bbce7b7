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
  static TrustRoots platform() { return TrustRoots(nullptr); }
  static TrustRoots privatePool(std::vector<halcyra::X509Handle> certificates);

  bool isPlatform() const { return pool_ == nullptr; }
  // Installs the roots as the only ones of a new TLS context.
  bool installInto(SSL_CTX* context) const;

 private:
  explicit TrustRoots(std::shared_ptr<const std::vector<halcyra::X509Handle>> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<const std::vector<halcyra::X509Handle>> pool_;
};

// Runs after the chain has been verified, with the peer's leaf certificate; false
// fails the handshake.
using ConnectionCheck = std::function<bool(X509* leaf)>;

}  // namespace engine::httpclient
