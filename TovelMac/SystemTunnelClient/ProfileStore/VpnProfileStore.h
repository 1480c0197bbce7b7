#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovelMac/SystemTunnelClient/ProfileStore/VpnProfile.h"
#include "common/FileDescriptor.h"
#include "common/Uuid.h"

namespace tovel {

// The VPN profiles of this user, one file "<upper-case id>.json" each in a private
// directory. Every operation opens that directory anew without following a link,
// checks it, and works relative to its descriptor; files are opened without
// following a link and must be private regular files of this user.
class VpnProfileStore final {
 public:
  static constexpr std::string_view temporaryPrefix = ".write-";
  static constexpr std::string_view fileSuffix = ".json";
  static constexpr std::size_t maximumRecordSize = 65536;

  // "$XDG_CONFIG_HOME/halcyra-tovel/vpn-profiles", with "~/.config" when the variable
  // is unset, empty or not absolute. storageUnavailable without a home directory.
  static std::filesystem::path defaultDirectory();

  // Creates the directory and its parent with mode 0700 when missing (the levels
  // above that with the usual mode). storageUnavailable when it cannot be examined or
  // created; unsafeStorage when it is not a private directory of this user.
  explicit VpnProfileStore(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }

  struct Listing {
    std::vector<VpnProfile> profiles;
    // The names of profile files that are no sound record, left where they are.
    std::vector<std::string> skipped;
  };

  // Every saved profile, in creation order (then by identifier). A profile file that is
  // not a private regular file of this user with one link and at most 65536 bytes, or
  // whose record is not a profile of its own name, is skipped and named; temporary
  // files and other names are passed over. Only the directory's own failures are thrown.
  Listing loadAll() const;

  // The saved copy of one profile, none when it has no file. unsafeStorage for a file
  // that is not private as above; corruptStorage for a record whose identifier is not
  // its file name; the decoder's errors for a record that is not a profile.
  std::optional<VpnProfile> reload(const halcyra::Uuid& id) const;

  // Replaces the profile's file atomically and durably and returns the saved copy,
  // whose creation order is set on its first save. invalidConfiguration for a record
  // over 65536 bytes (nothing written); the platform's error when the write fails;
  // storageUnavailable otherwise. A failure leaves the old file, except a failed
  // directory flush after the new one is in place.
  VpnProfile save(VpnProfile profile) const;

  // A missing file is no error; any other failure is storageUnavailable.
  void remove(const halcyra::Uuid& id) const;

  static std::string fileName(const halcyra::Uuid& id);

 private:
  halcyra::FileDescriptor openDirectory() const;
  std::optional<VpnProfile> loadAt(int directory, const std::string& name) const;

  std::filesystem::path directory_;
};

}  // namespace tovel
