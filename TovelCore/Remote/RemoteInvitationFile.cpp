/*
 * Reads a remote invitation from JSON and turns it into a VerifiedRemoteInvitation. fromJson
 * checks shape alone and keeps the secret as text; verify() decodes the secret, checks the setup
 * against the fingerprint, opens the invitation with the trust gained from it and then compares
 * the invitation's fields with both. Nothing from the signed parts is returned until the last
 * check has passed.
 */
#include "TovelCore/Remote/RemoteInvitationFile.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Remote/CapabilityKey.h"
#include "TovelCore/Foundation/ConfigurationRules.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Documents/PairingClock.h"
#include "TovelCore/Foundation/TextRules.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/Base64.h"
#include "common/Digest.h"

namespace tovel {

namespace {

// Only the canonical 44-character text of 32 bytes; the decoder refuses anything it
// would not write itself (missing padding, blanks, stray low bits).
halcyra::SecretBytes decodedSecret(const halcyra::SecretBytes& text) {
  // Read in place: a copy of the text would go back to the allocator unwiped.
  auto decoded = halcyra::base64Decode(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  // The same error as for a wrong length below, so the caller learns nothing about how the text
  // was wrong.
  if (!decoded) throw TovelError(TovelError::invalidConfiguration);
  // Moved, so that no second copy of the decoded secret is left behind.
  halcyra::SecretBytes seed(std::move(*decoded));
  // Needed besides the decoder: 31 or 33 bytes also have a canonical text, and it too is 44
  // characters long.
  require(seed.size() == CapabilityKey::secretSize, TovelError::invalidConfiguration);
  return seed;
}

}  // namespace

RemoteInvitationFile RemoteInvitationFile::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  auto kind = reader.requiredString("kind");
  auto setup = ShopBootstrapEnvelope::fromJson(reader.requiredObject("setup"));
  auto invitation = SignedDocument::fromJson(reader.requiredObject("invitation"));
  auto secretText = reader.requiredString("capabilitySecret");
  halcyra::SecretBytes secret(halcyra::asBytes(secretText));
  // Only after the line above has taken its copy; the plain string would otherwise be freed with
  // the secret in it.
  halcyra::wipe(secretText);
  return RemoteInvitationFile{version, std::move(kind), std::move(setup), std::move(invitation), std::move(secret)};
}

VerifiedRemoteInvitation RemoteInvitationFile::verify(std::string_view fingerprint, std::int64_t now,
                                                      bool allowExpired) const {
  require(version == currentVersion, TovelError::invalidConfiguration);
  require(kind == invitationKind, TovelError::invalidConfiguration);
  const halcyra::SecretBytes seed = decodedSecret(capabilitySecret);

  // Must precede the invitation, which is opened with the trust this yields.
  auto verified = setup.verify(fingerprint);
  auto metadata = invitation.open<RemoteInvitationMetadata>(SignedPurpose::remoteInvitation,
                                                            SignedDocument::currentVersion, verified.trust);
  // Over the payload bytes as carried, which are never re-serialised.
  const std::string setupDigest = halcyra::sha256LowerHex(setup.document.payload);
  // Derived from the secret and compared below, which proves that the file's secret belongs to the
  // signed invitation.
  const PublicKey capabilityPublicKey = CapabilityKey::fromSecret(seed.bytes()).publicKey();

  require(metadata.version == RemoteInvitationMetadata::currentVersion, TovelError::invalidConfiguration);
  require(metadata.siteID == verified.trust.siteID, TovelError::invalidConfiguration);
  require(metadata.setupSHA256 == setupDigest, TovelError::invalidConfiguration);
  require(metadata.capabilityPublicKey == capabilityPublicKey, TovelError::invalidConfiguration);
  require(PairingClock::isNotInFuture(metadata.issuedAt, now), TovelError::invalidConfiguration);
  // Strict, so the shortest lifetime is one second.
  require(metadata.issuedAt < metadata.expiresAt, TovelError::invalidConfiguration);
  // issuedAt is not negative here, so the difference cannot overflow.
  require(metadata.expiresAt - metadata.issuedAt <= maximumLifetime, TovelError::invalidConfiguration);
  // Counts characters as a reader sees them: 80 times "e" with a combining accent is 240 bytes but
  // passes. The e-mail below is limited in bytes.
  const std::size_t nameLength = graphemeCount(metadata.name);
  require(nameLength >= 1 && nameLength <= maximumNameLength, TovelError::invalidConfiguration);
  require(metadata.email.size() <= maximumEmailSize, TovelError::invalidConfiguration);
  // No further check of the address; a bare "@" passes.
  require(metadata.email.find('@') != std::string::npos, TovelError::invalidConfiguration);
  require(!ConfigurationRules::containsControlCharacters(metadata.name + metadata.email),
          TovelError::invalidConfiguration);
  // A remote setup reaches the shop only through its coordination service.
  require(verified.bootstrap.coordinationOrigin.has_value(), TovelError::invalidConfiguration);
  require(allowExpired || now < metadata.expiresAt, TovelError::expiredInvitation);

  // setup and invitation are copied because the method is const and the file can be verified
  // again.
  return VerifiedRemoteInvitation{std::move(verified.trust), std::move(verified.bootstrap), setup, invitation,
                                  std::move(metadata)};
}

// Prints a fixed text and ignores the object, so the secret cannot end up in a log or a test
// message.
std::ostream& operator<<(std::ostream& out, const RemoteInvitationFile&) {
  return out << remoteInvitationFileDescription;
}

}  // namespace tovel
