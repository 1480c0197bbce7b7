/*
 * Turns each TLS handshake's peer into a server-trust challenge with a DER chain and accepts the
 * connection only when the delegate answers useCredential.
 */
#include "TovelMac/ShopAccess/ShopTrustHook.h"

#include <openssl/x509.h>

namespace tovel {
namespace {

ShopPeerChain derChain(const std::vector<halcyra::X509Handle>& chain) {
  ShopPeerChain out;
  for (const auto& certificate : chain) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) return {};  // an unreadable chain is refused as none
    out.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  return out;
}

}  // namespace

TrustHook shopTrustHook(const ShopSessionDelegate& delegate) {
  // Capturing by value gives the hook its own delegate, so the caller's may be gone when a
  // handshake runs.
  return [delegate](const ServerTrust& peer) {
    ShopAuthenticationChallenge challenge;
    challenge.method = ShopAuthenticationMethod::serverTrust;
    challenge.host = peer.host;
    challenge.serverTrust = derChain(peer.chain);
    return delegate.answerChallenge(challenge) == ShopChallengeDisposition::useCredential;
  };
}

}  // namespace tovel
