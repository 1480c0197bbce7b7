/*
 * Decides whether a server's certificate chain may be trusted for one shop. Construction validates
 * the setup and parses its issuer text into anchors, both fixed from then on. An evaluation
 * compares the asked host with the origin's, builds an OpenSSL store from the anchors or the
 * system roots, verifies the presented chain and last compares the leaf's SHA-256 with the pin.
 * The stage reached becomes the latest observation, the one piece of state that changes; a mutex
 * guards it, so evaluations and readers may run on different threads.
 */
#include "TovelMac/ShopAccess/ShopTrust.h"

#include <algorithm>
#include <string>
#include <utility>

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "TovelCore/Foundation/HTTPSAuthority.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/AsciiCase.h"
#include "common/Base64.h"
#include "common/Digest.h"

namespace tovel {
namespace {

constexpr std::string_view beginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endMarker = "-----END CERTIFICATE-----";
constexpr std::size_t maximumCertificates = 8;

// Holds the pointers only; the certificates stay with their owner.
struct StackOfX509Deleter {
  void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
};
using StackOfX509 = std::unique_ptr<STACK_OF(X509), StackOfX509Deleter>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, halcyra::OpenSSLDeleter<X509_STORE_CTX_free>>;
using OctetString = std::unique_ptr<ASN1_OCTET_STRING, halcyra::OpenSSLDeleter<ASN1_OCTET_STRING_free>>;

// The next scalar of UTF-8 text; text that is not UTF-8 is refused outright.
UChar32 nextScalar(std::string_view text, std::int32_t& offset) {
  UChar32 scalar;
  // U8_NEXT moves offset past the sequence it read and yields a negative value for ill-formed
  // UTF-8, so the callers' loops advance on each call.
  U8_NEXT(text.data(), offset, static_cast<std::int32_t>(text.size()), scalar);
  if (scalar < 0) throw TovelError(TovelError::invalidConfiguration);
  return scalar;
}

// White space in the Unicode sense, line breaks included, off both ends.
std::string_view trimmed(std::string_view text) {
  std::int32_t offset = 0;
  // Start and end begin crossed, so text with nothing but white space gives an empty view. For "
  // ab " start becomes 1 and end 3, which keeps "ab".
  std::size_t start = text.size();
  std::size_t end = 0;
  while (offset < static_cast<std::int32_t>(text.size())) {
    const auto before = static_cast<std::size_t>(offset);
    if (!u_isUWhiteSpace(nextScalar(text, offset))) {
      start = std::min(start, before);
      end = static_cast<std::size_t>(offset);
    }
  }
  return start < end ? text.substr(start, end - start) : std::string_view();
}

std::string withoutWhiteSpace(std::string_view text) {
  std::string out;
  std::int32_t offset = 0;
  while (offset < static_cast<std::int32_t>(text.size())) {
    const auto before = static_cast<std::size_t>(offset);
    if (!u_isUWhiteSpace(nextScalar(text, offset))) out.append(text.substr(before, static_cast<std::size_t>(offset) - before));
  }
  return out;
}

// The whole of the bytes must be one certificate.
X509* certificateFromDER(halcyra::ByteSpan der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  // d2i_X509 stops at the end of the structure and leaves cursor there, so bytes after a complete
  // certificate show up as a cursor short of the end.
  if (certificate != nullptr && cursor != der.data() + der.size()) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

std::optional<std::string> derDigest(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return std::nullopt;
  std::string digest = halcyra::sha256LowerHex({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  return digest;
}

ShopBootstrap validated(ShopBootstrap setup) {
  setup.validate();
  return setup;
}

}  // namespace

std::vector<halcyra::X509Handle> parseIssuerCertificates(halcyra::ByteSpan issuerCA) {
  std::vector<halcyra::X509Handle> certificates;
  const std::string text(reinterpret_cast<const char*>(issuerCA.data()), issuerCA.size());
  std::string_view remaining = trimmed(text);
  // Blocks are cut from the front until nothing is left; empty text skips the loop and gives no
  // anchors, which later selects the system roots.
  while (!remaining.empty()) {
    if (!remaining.starts_with(beginMarker)) throw TovelError(TovelError::invalidConfiguration);
    const auto end = remaining.find(endMarker);
    // The end marker may share dashes with the begin marker: in "-----BEGIN CERTIFICATE-----END
    // CERTIFICATE-----" it is found at 22, before the begin marker's length of 27, and the
    // subtraction below would wrap around.
    if (end == std::string_view::npos || end < beginMarker.size()) throw TovelError(TovelError::invalidConfiguration);
    const auto der = halcyra::base64Decode(withoutWhiteSpace(remaining.substr(beginMarker.size(), end - beginMarker.size())));
    if (!der) throw TovelError(TovelError::invalidConfiguration);
    halcyra::X509Handle certificate(certificateFromDER(*der));
    if (!certificate) throw TovelError(TovelError::invalidConfiguration);
    certificates.push_back(std::move(certificate));
    // Counted after the push: the eighth certificate passes, the ninth throws.
    if (certificates.size() > maximumCertificates) throw TovelError(TovelError::invalidConfiguration);
    remaining = trimmed(remaining.substr(end + endMarker.size()));
  }
  return certificates;
}

// Members are initialized in declaration order: setup_ must stay declared first, so that it is
// validated before the issuer text and the pins are read from it.
ShopTrust::ShopTrust(ShopBootstrap setup)
    : setup_(validated(std::move(setup))),
      certificates_(parseIssuerCertificates(setup_.issuerCA)),
      lastObservation_{ShopTLSStage::notReached, setup_.issuerSHA256, setup_.leafSHA256, std::nullopt} {}

ShopTLSObservation ShopTrust::observation() const {
  const std::lock_guard lock(observationLock_);
  return lastObservation_;
}

bool ShopTrust::evaluate(const ShopPeerChain& chain, std::string_view host) noexcept {
  std::optional<std::string> observed;
  ShopTLSStage stage;
  try {
    stage = check(chain, host, observed);
  } catch (...) {
    // Only an allocation can fail here; it must not pass for trust.
    stage = ShopTLSStage::chainRejected;
    observed.reset();
  }
  // Copying the strings of an observation can throw too, and this function is noexcept; the answer
  // is then false whatever the stage.
  try {
    return record(stage, std::move(observed));
  } catch (...) {
    return false;
  }
}

ShopTLSStage ShopTrust::check(const ShopPeerChain& chain, std::string_view host,
                              std::optional<std::string>& observed) const {
  // The host is compared first, so a challenge for another host ends before a certificate is
  // parsed or a store built.
  const auto authority = splitHTTPSAuthority(setup_.httpsOrigin);
  if (!authority || authority->host.empty()) return ShopTLSStage::unexpectedHost;
  std::string expected(authority->host);
  // An IPv6 origin has brackets and the challenged host has none: "[fd00::1]" has 9 characters,
  // and the 7 from index 1 are "fd00::1".
  if (expected.starts_with('[')) expected = expected.substr(1, expected.size() - 2);
  if (!halcyra::equalIgnoringAsciiCase(expected, host)) return ShopTLSStage::unexpectedHost;

  // A fresh store each time: the anchors and the host are this shop's and nothing else.
  halcyra::X509StoreHandle store(X509_STORE_new());
  if (!store) return ShopTLSStage::policyRejected;
  X509_VERIFY_PARAM* policy = X509_STORE_get0_param(store.get());
  // a2i_IPADDRESS gives null for text that is not an IP address, which selects matching by DNS
  // name; an address is matched by its bytes, 4 for IPv4 and 16 for IPv6.
  const OctetString address(a2i_IPADDRESS(expected.c_str()));
  const bool hostSet = address ? X509_VERIFY_PARAM_set1_ip(policy, ASN1_STRING_get0_data(address.get()),
                                                           static_cast<std::size_t>(ASN1_STRING_length(address.get()))) == 1
                               : X509_VERIFY_PARAM_set1_host(policy, expected.c_str(), expected.size()) == 1;
  if (!hostSet || X509_VERIFY_PARAM_set_purpose(policy, X509_PURPOSE_SSL_SERVER) != 1) return ShopTLSStage::policyRejected;
  X509_VERIFY_PARAM_set_hostflags(policy, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (certificates_.empty()) {
    if (X509_STORE_set_default_paths(store.get()) != 1) return ShopTLSStage::policyRejected;
  } else {
    for (const auto& certificate : certificates_) {
      if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) return ShopTLSStage::policyRejected;
    }
    // Any pinned issuer ends a chain, an intermediate as well as a root.
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) return ShopTLSStage::policyRejected;
  }

  if (chain.empty()) return ShopTLSStage::chainRejected;
  std::vector<halcyra::X509Handle> presented;
  for (const auto& der : chain) {
    presented.emplace_back(certificateFromDER(der));
    if (!presented.back()) return ShopTLSStage::chainRejected;
  }
  const StackOfX509 untrusted(sk_X509_new_null());
  if (!untrusted) return ShopTLSStage::chainRejected;
  // The leaf at 0 is the certificate being verified; the rest only help to build a path and lend
  // no trust.
  for (std::size_t i = 1; i < presented.size(); ++i) {
    if (sk_X509_push(untrusted.get(), presented[i].get()) <= 0) return ShopTLSStage::chainRejected;
  }
  // The context borrows the store, the leaf and the stack, so it is declared after them and
  // destroyed before them.
  const StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), presented.front().get(), untrusted.get()) != 1) {
    return ShopTLSStage::chainRejected;
  }
  if (X509_verify_cert(context.get()) != 1) return ShopTLSStage::chainRejected;
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(context.get());
  if (verified == nullptr || sk_X509_num(verified) == 0) return ShopTLSStage::chainRejected;
  // Hashed only after verification, so a rejected chain reports no digest while a mismatch reports
  // the one seen.
  observed = derDigest(sk_X509_value(verified, 0));
  if (!observed) return ShopTLSStage::chainRejected;
  return *observed == setup_.leafSHA256 ? ShopTLSStage::verified : ShopTLSStage::leafMismatch;
}

bool ShopTrust::record(ShopTLSStage stage, std::optional<std::string> observedLeafSHA256) {
  // Built before the lock is taken, so the strings are copied outside it and only a move happens
  // inside.
  ShopTLSObservation next{stage, setup_.issuerSHA256, setup_.leafSHA256, std::move(observedLeafSHA256)};
  {
    const std::lock_guard lock(observationLock_);
    lastObservation_ = std::move(next);
  }
  return stage == ShopTLSStage::verified;
}

}  // namespace tovel
