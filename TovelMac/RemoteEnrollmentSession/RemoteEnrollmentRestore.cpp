// Rebuilding a stored remote setup's invitation from its record and the secret store.

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSession.h"
#include "common/Base64.h"

namespace tovel {

std::unique_ptr<RemoteEnrollmentSession> RemoteEnrollmentSession::restore(const RemoteEnrollmentRegistration& registration,
                                                                          const TrustedSite& trust,
                                                                          RemoteEnrollmentServices services) {
  if (registration.version != RemoteEnrollmentRegistration::currentVersion || registration.siteID != trust.siteID) {
    throw TovelError(TovelError::wrongShop);
  }
  const halcyra::SecretBytes secret =
      RemoteCapabilityStore(services.secrets, registration.siteID).load(registration.invitationID);

  // The file is rebuilt and read back without its secret: the secret's text goes into
  // the file's wiped field directly, so no JSON text, parser buffer or string of the
  // decoder ever holds it.
  const nlohmann::json rebuilt = {{"version", RemoteInvitationFile::currentVersion},
                                  {"kind", RemoteInvitationFile::invitationKind},
                                  {"setup", registration.setup.toJson()},
                                  {"invitation", registration.invitation.toJson()},
                                  {"capabilitySecret", ""}};
  RemoteInvitationFile file = RemoteInvitationFile::fromJson(parseJson(encodeJson(rebuilt)));
  std::string secretText = halcyra::base64Encode(secret.bytes());
  file.capabilitySecret = halcyra::SecretBytes(halcyra::asBytes(secretText));
  halcyra::wipe(secretText);

  co::Clock* clock = services.clock != nullptr ? services.clock : &co::Clock::system();
  VerifiedRemoteInvitation verified = file.verify(trust.signingKey.fingerprint(), clock->unixSeconds(), true);
  if (verified.metadata.invitationID != registration.invitationID) throw TovelError(TovelError::wrongDevice);
  return std::make_unique<RemoteEnrollmentSession>(std::move(verified), registration, std::move(services));
}

}  // namespace tovel
