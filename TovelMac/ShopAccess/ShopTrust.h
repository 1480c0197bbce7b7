#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelMac/ShopAccess/ShopTLSObservation.h"
#include "common/Bytes.h"
#include "common/OpenSSLHandles.h"

namespace tovel {

// The certificates a server presented, leaf first, each as its DER bytes: what both a
// TLS handshake callback and a browser's certificate object can hand over.
using ShopPeerChain = std::vector<halcyra::Bytes>;

// The TLS pins of one shop, taken from its setup: the origin's host, the issuer
// certificates (or the system's roots when the setup carries none) and the leaf
// digest. Answers every server-trust question for that shop and keeps the outcome of
// the latest one. Shared by reference between an owner and its TLS callbacks.
class ShopTrust {
 public:
  // Throws the setup's validation error, or invalidConfiguration when the issuer
  // text is not a plain run of at most 8 certificate blocks.
  explicit ShopTrust(ShopBootstrap setup);
  ShopTrust(const ShopTrust&) = delete;
  ShopTrust& operator=(const ShopTrust&) = delete;

  // True only when the chain is trusted for the origin's host and its leaf is the
  // pinned one. Every outcome replaces the observation; never throws, and may run on
  // any thread at the same time as other evaluations.
  bool evaluate(const ShopPeerChain& chain, std::string_view host) noexcept;

  ShopTLSObservation observation() const;
  const ShopBootstrap& setup() const { return setup_; }
  // The anchors; empty means the system's trusted roots decide.
  const std::vector<halcyra::X509Handle>& certificates() const { return certificates_; }

 private:
  ShopTLSStage check(const ShopPeerChain& chain, std::string_view host, std::optional<std::string>& observed) const;
  bool record(ShopTLSStage stage, std::optional<std::string> observedLeafSHA256);

  const ShopBootstrap setup_;
  const std::vector<halcyra::X509Handle> certificates_;
  mutable std::mutex observationLock_;
  ShopTLSObservation lastObservation_;
};

// Splits an issuer text into certificates: nothing but up to 8 "BEGIN/END
// CERTIFICATE" blocks separated by white space. Throws invalidConfiguration.
std::vector<halcyra::X509Handle> parseIssuerCertificates(halcyra::ByteSpan issuerCA);

}  // namespace tovel
