/*
 * Accepts a TLS peer only when its chain verifies and its leaf certificate hashes to the pinned
 * digest, with installInto wiring both checks into an OpenSSL context.
 */
#include "host/internal/connector/LeafPin.h"

#include "common/Digest.h"

namespace engine::connector {

namespace {
using common::errors::employeeServiceUnavailable;
}  // namespace

common::Status LeafPin::check(halcyra::ByteSpan leafDer) const {
  if (leafDer.empty() || halcyra::sha256LowerHex(leafDer) != leafSHA256_) return employeeServiceUnavailable;
  return {};
}

common::Status LeafPin::check(X509* leaf) const {
  if (leaf == nullptr) return employeeServiceUnavailable;
  // Starting from null makes i2d_X509 allocate the buffer, which is why it is freed after the
  // check.
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) return employeeServiceUnavailable;
  auto status = check(halcyra::ByteSpan(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return status;
}

int LeafPin::verifyChainAndPin(X509_STORE_CTX* context, void* pin) {
  if (X509_verify_cert(context) != 1) return 0;
  // A verified chain that holds at least the leaf the peer sent.
  const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  if (chain == nullptr || sk_X509_num(chain) < 1 ||
      !static_cast<const LeafPin*>(pin)->check(X509_STORE_CTX_get0_cert(context))) {
    // The chain itself verified, so without this the store context would carry no error explaining
    // the refusal.
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

common::Status LeafPin::installInto(SSL_CTX* context) const {
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    return employeeServiceUnavailable;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // This callback replaces OpenSSL's own chain verification, so it must call X509_verify_cert
  // itself. The context keeps a bare pointer to this pin.
  SSL_CTX_set_cert_verify_callback(context, &LeafPin::verifyChainAndPin, const_cast<LeafPin*>(this));
  return {};
}

}  // namespace engine::connector
