/*
 * Turns a PEM bundle into a set of root certificates and installs that set into TLS contexts.
 * trustPool trims the text and calls takeCertificate until nothing is left, so one bad block
 * rejects the whole bundle. The parsed certificates go into an OpenSSL store for verification and
 * into a list that keeps their order. An empty bundle gives a pool without a store, which
 * installInto reads as the choice of the platform's roots.
 */
#include "host/internal/connector/TrustPool.h"

#include <string>
#include <string_view>
#include <vector>

#include "common/Base64.h"

namespace engine::connector {
namespace {

using common::errors::invalidConfiguration;
constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endMarker = "\n-----END ";
constexpr std::string_view endType = "CERTIFICATE-----";
constexpr std::string_view space = " \t\n\v\f\r";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// What follows a marker on its line may only be spaces, tabs and a carriage return.
bool restOfLineIsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// One block from the start of text; on success text is left after the block's last line.
std::optional<halcyra::X509Handle> takeCertificate(std::string_view& text) {
  if (!text.starts_with(begin)) return std::nullopt;
  text.remove_prefix(begin.size());
  const auto lineEnd = text.find('\n');
  if (lineEnd == std::string_view::npos || !restOfLineIsBlank(text.substr(0, lineEnd))) return std::nullopt;
  text.remove_prefix(lineEnd + 1);

  // The marker starts with a line break, so END must open a line. For an empty block the begin
  // line's break is already consumed, nothing matches and the block is refused.
  const auto end = text.find(endMarker);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, end);
  // A line with a colon is a header, which certificates never carry.
  if (body.find(':') != std::string_view::npos) return std::nullopt;
  std::string base64;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64 += c;
  }
  text.remove_prefix(end + endMarker.size());
  if (!text.starts_with(endType)) return std::nullopt;
  text.remove_prefix(endType.size());
  // The last line of the bundle may lack a line break: find then gives npos, and substr takes all
  // that is left.
  const auto trailerEnd = text.find('\n');
  if (!restOfLineIsBlank(text.substr(0, trailerEnd))) return std::nullopt;
  text.remove_prefix(trailerEnd == std::string_view::npos ? text.size() : trailerEnd + 1);

  const auto der = halcyra::base64Decode(base64);
  if (!der || der->empty()) return std::nullopt;
  // d2i_X509 moves this pointer past the bytes it parsed, so comparing it with the end of the
  // buffer shows whether any are left over.
  const unsigned char* cursor = der->data();
  halcyra::X509Handle certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
  // Bytes after the certificate make it no certificate at all.
  if (!certificate || cursor != der->data() + der->size()) return std::nullopt;
  return certificate;
}

}  // namespace

common::Result<TrustPool> trustPool(halcyra::ByteSpan bundle) {
  TrustPool pool;
  // Only zero bytes select the platform's roots. A bundle of " \n " passes this line, is trimmed
  // to nothing and fails below for having no certificates.
  if (bundle.empty()) return pool;
  const std::string text = halcyra::toString(bundle);
  std::string_view rest = trimmed(text);
  std::vector<halcyra::X509Handle> certificates;
  while (!rest.empty()) {
    auto certificate = takeCertificate(rest);
    if (!certificate) return invalidConfiguration;
    certificates.push_back(std::move(*certificate));
    rest = trimmed(rest);
  }
  if (certificates.empty()) return invalidConfiguration;
  halcyra::X509StoreHandle store(X509_STORE_new());
  if (!store) return invalidConfiguration;
  for (const auto& certificate : certificates) {
    if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) return invalidConfiguration;
  }
  pool.store_ = std::move(store);
  pool.certificates_ = std::move(certificates);
  return pool;
}

std::vector<halcyra::X509Handle> TrustPool::certificates() const {
  std::vector<halcyra::X509Handle> out;
  for (const auto& certificate : certificates_) {
    // The handle is made only after the count was raised, so it releases a reference of its own
    // and not the pool's.
    if (X509_up_ref(certificate.get()) == 1) out.emplace_back(certificate.get());
  }
  return out;
}

common::Status TrustPool::installInto(SSL_CTX* context) const {
  if (context == nullptr) return invalidConfiguration;
  if (!store_) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) return invalidConfiguration;
    return {};
  }
  // The context takes its own reference.
  if (X509_STORE_up_ref(store_.get()) != 1) return invalidConfiguration;
  SSL_CTX_set_cert_store(context, store_.get());
  return {};
}

}  // namespace engine::connector
