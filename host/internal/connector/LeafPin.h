#pragma once

#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/Bytes.h"
#include "host/internal/common/Error.h"

namespace engine::connector {

// The bootstrap client's pin: after the chain has been verified to the trust pool, the
// lower-case hexadecimal SHA-256 of the leaf's DER bytes must equal the setup's
// leafSHA256 exactly. Failures are employee_service_unavailable.
class LeafPin {
 public:
  explicit LeafPin(std::string leafSHA256) : leafSHA256_(std::move(leafSHA256)) {}

  common::Status check(halcyra::ByteSpan leafDer) const;
  common::Status check(X509* leaf) const;

  // A certificate verification callback (SSL_CTX_set_cert_verify_callback) whose
  // argument is a LeafPin: verifies the chain, then the pin of its leaf. A failed pin
  // leaves X509_V_ERR_APPLICATION_VERIFICATION in the store context.
  static int verifyChainAndPin(X509_STORE_CTX* context, void* pin);

  // Installs verifyChainAndPin on the context; the pin must outlive it. Peers are
  // verified and TLS 1.2 is the lowest version offered.
  common::Status installInto(SSL_CTX* context) const;

 private:
  std::string leafSHA256_;
};

}  // namespace engine::connector
