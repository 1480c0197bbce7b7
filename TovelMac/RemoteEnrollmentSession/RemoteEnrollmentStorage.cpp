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
using halcyra::retryOnInterrupt;
namespace files = privatefiles;

[[noreturn]] void fail(TovelErrorCode errorCase) { throw TovelError(errorCase); }

// Reads and writes that fail report the platform's own error.
[[noreturn]] void failWithPlatformError(const char* operation, int error) {
  throw PlatformError(posixErrorDomain, error, nullptr,
                      std::string(operation) + " of a remote setup record failed: " + std::strerror(error));
}

}  // namespace

RemoteEnrollmentStorage::RemoteEnrollmentStorage(const std::filesystem::path& base)
    : directory_(base / std::string(directoryName)) {
  struct stat status {};
  // lstat: a link of that name is present and then refused as not a directory.
  if (::lstat(directory_.c_str(), &status) != 0) {
    if (errno != ENOENT) fail(TovelError::storageUnavailable);
    // The storage root itself is the pairing store's to create.
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) fail(TovelError::storageUnavailable);
    if (::lstat(directory_.c_str(), &status) != 0) fail(TovelError::storageUnavailable);
  }
  if (!files::isPrivateDirectory(status)) fail(TovelError::unsafeStorage);
}

FileDescriptor RemoteEnrollmentStorage::openDirectory() const {
  FileDescriptor directory(retryOnInterrupt(
      [&] { return ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); }));
  if (!directory) {
    // A link or a file in place of the directory; anything else is a directory we cannot reach.
    if (errno == ENOTDIR || errno == ELOOP) fail(TovelError::unsafeStorage);
    fail(TovelError::storageUnavailable);
  }
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) fail(TovelError::storageUnavailable);
  if (!files::isPrivateDirectory(status)) fail(TovelError::unsafeStorage);
  return directory;
}

std::string RemoteEnrollmentStorage::fileName(const halcyra::Uuid& siteID) { return siteID.lowerText() + ".json"; }

std::optional<RemoteEnrollmentRegistration> RemoteEnrollmentStorage::load(const halcyra::Uuid& siteID) const {
  const auto directory = openDirectory();
  const auto file = files::openAt(directory.get(), fileName(siteID), files::readFlags);
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    fail(TovelError::unsafeStorage);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !files::isPrivateFile(status) ||
      status.st_size > static_cast<off_t>(maximumRecordSize)) {
    fail(TovelError::unsafeStorage);
  }
  if (!files::clearNonBlocking(file.get())) fail(TovelError::storageUnavailable);

  halcyra::Bytes bytes;
  if (!files::readAtMost(file.get(), maximumRecordSize, bytes)) failWithPlatformError("reading", errno);
  // Grown since fstat: the same refusal as a file that was too large from the start.
  if (bytes.size() > maximumRecordSize) fail(TovelError::unsafeStorage);

  auto registration = RemoteEnrollmentRegistration::fromJson(parseJson(halcyra::ByteSpan(bytes)));
  if (registration.version != RemoteEnrollmentRegistration::currentVersion || registration.siteID != siteID) {
    fail(TovelError::corruptStorage);
  }
  return registration;
}

void RemoteEnrollmentStorage::save(const RemoteEnrollmentRegistration& registration) const {
  const auto bytes = encodeJsonBytes(registration.toJson());
  if (bytes.size() > maximumRecordSize || registration.version != RemoteEnrollmentRegistration::currentVersion) {
    fail(TovelError::invalidConfiguration);
  }

  const auto directory = openDirectory();
  files::TemporaryFile temporary(directory.get(), temporaryPrefix);
  if (!temporary) fail(TovelError::storageUnavailable);
  if (!files::writeAll(temporary.descriptor(), bytes)) failWithPlatformError("writing", errno);
  if (!files::synchronise(temporary.descriptor())) fail(TovelError::storageUnavailable);
  if (!temporary.renameTo(fileName(registration.siteID))) fail(TovelError::storageUnavailable);
  // The new record is already in place when this fails; it may just not be durable yet.
  if (!files::synchronise(directory.get())) fail(TovelError::storageUnavailable);
}

void RemoteEnrollmentStorage::delete_(const halcyra::Uuid& siteID) const {
  const auto directory = openDirectory();
  const std::string name = fileName(siteID);
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail(TovelError::storageUnavailable);
}

}  // namespace tovel
