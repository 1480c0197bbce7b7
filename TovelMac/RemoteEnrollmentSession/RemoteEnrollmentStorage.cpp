/*
 * Keeps each remote setup record as one JSON file and leaves the file checks, the locking and the
 * atomic replacement to the helpers in privatefiles. load, save and delete_ each open the
 * directory afresh through openDirectory and get the file's name from fileName, so an object holds
 * a path and no open descriptor between calls. save takes a lock around its cleanup and
 * replacement, while load and delete_ take none.
 */
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentStorage.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Pairing/PrivateFiles.h"

namespace tovel {
namespace {

using halcyra::FileDescriptor;
namespace files = privatefiles;

constexpr std::string_view recordKind = "a remote setup record";

}  // namespace

RemoteEnrollmentStorage::RemoteEnrollmentStorage(const std::filesystem::path& base)
    : directory_(base / std::string(directoryName)) {
  // The storage root itself is the pairing store's to create.
  files::ensurePrivateDirectory(directory_);
}

FileDescriptor RemoteEnrollmentStorage::openDirectory() const { return files::openPrivateDirectory(directory_); }

std::string RemoteEnrollmentStorage::fileName(const halcyra::Uuid& siteID) { return siteID.lowerText() + ".json"; }

std::optional<RemoteEnrollmentRegistration> RemoteEnrollmentStorage::load(const halcyra::Uuid& siteID) const {
  const auto directory = openDirectory();
  const auto bytes = files::readPrivateRecord(directory.get(), fileName(siteID), maximumRecordSize, recordKind);
  if (!bytes) return std::nullopt;

  auto registration = RemoteEnrollmentRegistration::fromJson(parseJson(halcyra::ByteSpan(*bytes)));
  // The siteID inside is compared as well as the name, so a record copied to another shop's file
  // name is rejected.
  if (registration.version != RemoteEnrollmentRegistration::currentVersion || registration.siteID != siteID) {
    throw TovelError(TovelError::corruptStorage);
  }
  return registration;
}

void RemoteEnrollmentStorage::save(const RemoteEnrollmentRegistration& registration) const {
  const auto bytes = encodeJsonBytes(registration.toJson());
  // Both checks run before the directory is opened, so a refused record leaves the old file and
  // any temporary files untouched. The limit is the one load passes on: 65536 bytes are accepted,
  // 65537 are not.
  if (bytes.size() > maximumRecordSize || registration.version != RemoteEnrollmentRegistration::currentVersion) {
    throw TovelError(TovelError::invalidConfiguration);
  }

  const auto directory = openDirectory();
  // Every save holds the directory's flock until its rename, so a temporary file
  // found under it was left by a writer that died.
  const files::ExclusiveLock writers(directory.get());
  files::removeStaleTemporaries(directory.get(), temporaryPrefix);
  files::replacePrivateRecord(directory.get(), fileName(registration.siteID), bytes, temporaryPrefix, recordKind);
}

void RemoteEnrollmentStorage::delete_(const halcyra::Uuid& siteID) const {
  const auto directory = openDirectory();
  const std::string name = fileName(siteID);
  // ENOENT counts as success, which makes a repeated delete harmless.
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    throw TovelError(TovelError::storageUnavailable);
  }
}

}  // namespace tovel
