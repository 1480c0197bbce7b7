/*
 * Builds a coordinated tunnel's transport once the settings and the coordination document are
 * shown to name the same keys. The settings carry keys in hex and the document in base64, so both
 * are decoded and compared as bytes. Only then are the document's origin, root and identity passed
 * on with the private key.
 */
#include "host/cmd/halcyra-tunnel-engine/CoordinatedTransport.h"

#include <optional>

#include "common/Base64.h"
#include "common/Hex.h"
#include "common/SecretBytes.h"
#include "common/X25519.h"

namespace engine {
namespace {

using common::errors::invalidConfiguration;

struct SettingsKeys {
  // Both views point into the settings text and are valid only while it lives.
  std::optional<std::string_view> privateKey;
  std::optional<std::string_view> publicKey;
};

// The two key lines of a settings text; nullopt when either appears twice.
std::optional<SettingsKeys> keyLines(std::string_view settings) {
  SettingsKeys out;
  while (!settings.empty()) {
    const auto end = settings.find('\n');
    const auto line = settings.substr(0, end);
    // A last line without a newline leaves nothing to read, which ends the loop.
    settings = end == std::string_view::npos ? std::string_view() : settings.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = line.substr(0, equals);
    // Names must match exactly: "private_key =00" has a space before the sign and is skipped like
    // any other unknown line.
    auto* slot = key == "private_key" ? &out.privateKey : key == "public_key" ? &out.publicKey : nullptr;
    if (slot == nullptr) continue;
    // A repeated key is refused even when both values are equal, so no reader can pick a different
    // one of the two.
    if (*slot) return std::nullopt;
    *slot = line.substr(equals + 1);
  }
  return out;
}

}  // namespace

common::Result<std::shared_ptr<traversal::IntroductionBind>> coordinatedTransport(
    std::string_view settings, std::string_view coordination, connector::ManagedTransportSettings transport) {
  CoordinationDocument document;
  if (!common::DecodeJSONRefusingUndeclared(halcyra::asBytes(coordination), document)) return invalidConfiguration;

  const auto keys = keyLines(settings);
  if (!keys || !keys->privateKey || !keys->publicKey) return invalidConfiguration;
  auto privateHex = halcyra::decodeHex(*keys->privateKey);
  if (!privateHex) return invalidConfiguration;
  const halcyra::SecretBytes privateKey(std::move(*privateHex));
  const auto peerKey = halcyra::decodeHex(*keys->publicKey);
  const auto identityKey = halcyra::base64Decode(document.identity.publicKey);
  const auto hostKey = halcyra::base64Decode(document.identity.hostKey);
  if (privateKey.size() != halcyra::x25519::keySize || !peerKey || !identityKey || !hostKey) {
    return invalidConfiguration;
  }
  const auto publicKey = halcyra::x25519::publicKey(privateKey.bytes());
  // The four-iterator form of equal compares lengths too, so an identity key that is merely a
  // prefix of the derived key does not match.
  if (!publicKey || !std::equal(publicKey->begin(), publicKey->end(), identityKey->begin(), identityKey->end()) ||
      *peerKey != *hostKey) {
    return invalidConfiguration;
  }
  return connector::newManagedTransportBind(document.origin, document.root, privateKey.bytes(), document.identity,
                                            std::move(transport));
}

}  // namespace engine
