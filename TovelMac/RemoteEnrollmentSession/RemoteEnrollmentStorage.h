#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentRegistration.h"
#include "common/FileDescriptor.h"
#include "common/Uuid.h"

namespace tovel {

// One remote setup record per shop, "<lower-case site id>.json" in the private
// "Remote Enrollment" directory of the storage root. Every operation opens that
// directory anew without following a link, checks it, and works relative to its
// descriptor, so a directory swapped for a link after opening is never followed.
// Saves hold an exclusive flock on the directory itself, so that each can remove the
// temporary files of a save that was killed; loads take no lock.
class RemoteEnrollmentStorage final {
 public:
  static constexpr std::string_view directoryName = "Remote Enrollment";
  static constexpr std::string_view temporaryPrefix = ".write-";
  static constexpr std::size_t maximumRecordSize = 65536;

  // Creates "Remote Enrollment" (mode 0700) in an existing storage root when it is
  // missing, never the root itself. storageUnavailable when it cannot be examined or
  // created; unsafeStorage when it is not a private directory of this user.
  explicit RemoteEnrollmentStorage(const std::filesystem::path& base);

  const std::filesystem::path& directory() const { return directory_; }

  // None when the shop has no record. unsafeStorage for a file that is not a private
  // regular file of this user with one link and at most 65536 bytes; corruptStorage
  // for a record of another version or shop; the decoder's errors pass through.
  std::optional<RemoteEnrollmentRegistration> load(const halcyra::Uuid& siteID) const;

  // Replaces the shop's record atomically and durably. invalidConfiguration for a
  // record over 65536 bytes or not of version 1 (nothing written); the platform's
  // error when the write fails; storageUnavailable otherwise. A failure leaves the
  // old record, except a failed directory flush after the new one is in place.
  // storageUnavailable when the lock cannot be taken.
  void save(const RemoteEnrollmentRegistration& registration) const;

  // A missing record is no error; any other failure is storageUnavailable.
  void delete_(const halcyra::Uuid& siteID) const;

  static std::string fileName(const halcyra::Uuid& siteID);

 private:
  halcyra::FileDescriptor openDirectory() const;

  std::filesystem::path directory_;
};

}  // namespace tovel
