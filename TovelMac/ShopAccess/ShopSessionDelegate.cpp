#include "TovelMac/ShopAccess/ShopSessionDelegate.h"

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

ShopChallengeDisposition ShopSessionDelegate::answerChallenge(const ShopAuthenticationChallenge& challenge) const noexcept {
  if (challenge.method != ShopAuthenticationMethod::serverTrust || !challenge.serverTrust) {
    return ShopChallengeDisposition::cancel;
  }
  return trust_->evaluate(*challenge.serverTrust, challenge.host) ? ShopChallengeDisposition::useCredential
                                                                  : ShopChallengeDisposition::cancel;
}

}  // namespace tovel

namespace tovel {

TrustHook ShopSessionDelegate::transportHook() const {
  return [delegate = *this](const ServerTrust& peer) {
    ShopAuthenticationChallenge challenge;
    challenge.method = ShopAuthenticationMethod::serverTrust;
    challenge.host = peer.host;
    challenge.serverTrust = derChain(peer.chain);
    return delegate.answerChallenge(challenge) == ShopChallengeDisposition::useCredential;
  };
}

}  // namespace tovel
