/*
 * Handles a setup file and its fingerprint before anything is verified: it reads the picked file
 * under strict limits, tells a remote invitation from a plain envelope, and reduces the typed
 * fingerprint to the form that is compared.
 */
#include "TovelApp/ShopView/SetupFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Pairing/PrivateFiles.h"
#include "TovelCore/Remote/RemoteInvitationFile.h"
#include "common/FileDescriptor.h"

namespace tovel::setupfile {

halcyra::Bytes readUserFile(const std::filesystem::path& path) {
  // readFlags opens non-blocking: a FIFO in the file's place must not freeze the window.
  halcyra::FileDescriptor file(
      halcyra::retryOnInterrupt([&] { return ::open(path.c_str(), privatefiles::readFlags); }));
  if (!file) throw TovelError(TovelError::unsafeStorage);
  struct stat status {};
  // The open descriptor is checked rather than the path, so the file examined is the one read even
  // if the name is replaced meanwhile. A size of exactly 65536 passes; 65537 is refused.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
      status.st_nlink != 1 || status.st_size > static_cast<off_t>(maximumSize)) {
    throw TovelError(TovelError::unsafeStorage);
  }
  if (!privatefiles::clearNonBlocking(file.get())) throw TovelError(TovelError::unsafeStorage);
  halcyra::Bytes bytes;
  if (!privatefiles::readAtMost(file.get(), maximumSize, bytes)) {
    // Saved first, since building the message below may change errno.
    const int error = errno;
    throw PlatformError(posixErrorDomain, error, nullptr, std::string("reading the file failed: ") + std::strerror(error));
  }
  // Grown since fstat: refused like a file that was too large from the start.
  if (bytes.size() > maximumSize) throw TovelError(TovelError::unsafeStorage);
  return bytes;
}

// For example "AB:C d" becomes "abcd", while a tab or a line break stays in the result. Only ASCII
// letters are lowered, whatever the locale.
std::string normalizeTypedFingerprint(std::string_view typed) {
  std::string result;
  result.reserve(typed.size());
  for (const char character : typed) {
    if (character == ' ' || character == ':') continue;
    result.push_back(character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character);
  }
  return result;
}

bool isRemoteInvitation(halcyra::ByteSpan bytes) {
  const auto value = parseJson(bytes);
  const JsonObjectReader reader(value);
  const auto kind = reader.optionalString("kind");
  return kind && *kind == RemoteInvitationFile::invitationKind;
}

}  // namespace tovel::setupfile
