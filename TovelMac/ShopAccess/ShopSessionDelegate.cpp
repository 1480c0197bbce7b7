/*
 * Filters out unsuitable challenges first, then lets trust_ decide on the chain together with the
 * host.
 */
#include "TovelMac/ShopAccess/ShopSessionDelegate.h"

namespace tovel {

ShopChallengeDisposition ShopSessionDelegate::answerChallenge(const ShopAuthenticationChallenge& challenge) const noexcept {
  // Testing serverTrust here is what makes the dereference below valid; on an empty optional it
  // would be undefined.
  if (challenge.method != ShopAuthenticationMethod::serverTrust || !challenge.serverTrust) {
    return ShopChallengeDisposition::cancel;
  }
  return trust_->evaluate(*challenge.serverTrust, challenge.host) ? ShopChallengeDisposition::useCredential
                                                                  : ShopChallengeDisposition::cancel;
}

}  // namespace tovel
