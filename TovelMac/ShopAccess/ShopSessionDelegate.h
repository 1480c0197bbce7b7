#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TovelMac/ShopAccess/ShopTrust.h"

namespace tovel {

// The kinds of authentication a connection of the shop API client can be asked for.
enum class ShopAuthenticationMethod { serverTrust, clientCertificate, ntlm, negotiate };

struct ShopAuthenticationChallenge {
  ShopAuthenticationMethod method = ShopAuthenticationMethod::serverTrust;
  std::string host;
  // The server's chain; only a server-trust challenge carries one.
  std::optional<ShopPeerChain> serverTrust;
};

enum class ShopChallengeDisposition { useCredential, cancel };

// Answers the authentication challenges of the shop API client's connections: server
// trust through the shop's pins; anything else, or a server-trust challenge without a
// chain, is cancelled without touching the observation.
class ShopSessionDelegate {
 public:
  explicit ShopSessionDelegate(std::shared_ptr<ShopTrust> trust) : trust_(std::move(trust)) {}

  ShopChallengeDisposition answerChallenge(const ShopAuthenticationChallenge& challenge) const noexcept;
  const std::shared_ptr<ShopTrust>& trust() const { return trust_; }

 private:
  const std::shared_ptr<ShopTrust> trust_;
};

}  // namespace tovel
