/*
 * Keeps each profile as one JSON file in a private directory. The constructor prepares the
 * directory, and later operations open it again and work through that descriptor; the object holds
 * only the path, so two stores over one directory see the same files. Both ways of reading go
 * through one step that decodes a record and checks it against its name, but a listing turns a
 * single file's failure into a skipped name where a direct read throws it.
 */
#include "TovelMac/SystemTunnelClient/ProfileStore/VpnProfileStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Pairing/PrivateFiles.h"
#include "TovelCore/Pairing/UserDirectories.h"

namespace tovel {
namespace {

using halcyra::FileDescriptor;
namespace files = privatefiles;

constexpr std::string_view recordKind = "a VPN profile";

// The identifier that a profile file's name stands for; none for any other name,
// temporary files included.
std::optional<halcyra::Uuid> profileIdOf(std::string_view name) {
  if (name.size() <= VpnProfileStore::fileSuffix.size() || !name.ends_with(VpnProfileStore::fileSuffix)) {
    return std::nullopt;
  }
  name.remove_suffix(VpnProfileStore::fileSuffix.size());
  const auto id = halcyra::Uuid::parse(name);
  // Comparing with the upper-case text drops other spellings, such as lower case, so no two file
  // names stand for one profile.
  if (!id || id->upperText() != name) return std::nullopt;
  return id;
}

// The entry names of an opened directory, read through a descriptor of its own.
std::vector<std::string> entryNames(int directory) {
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and the
  // caller keeps its own. The two share one read position: a second listing through the same
  // descriptor would start where the first ended.
  const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (copy == -1) throw TovelError(TovelError::storageUnavailable);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), ::closedir);
  if (!listing) {
    ::close(copy);
    throw TovelError(TovelError::storageUnavailable);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the work in between may set it.
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    names.emplace_back(entry->d_name);
    errno = 0;
  }
  if (errno != 0) throw TovelError(TovelError::storageUnavailable);
  return names;
}

std::int64_t newCreationOrder() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // At least 1, because 0 means not yet saved.
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

std::filesystem::path VpnProfileStore::defaultDirectory() {
  return userdirectories::configHome() / "halcyra-tovel" / "vpn-profiles";
}

VpnProfileStore::VpnProfileStore(std::filesystem::path directory) : directory_(std::move(directory)) {
  std::error_code error;
  const auto parent = directory_.parent_path();
  if (!parent.parent_path().empty()) {
    std::filesystem::create_directories(parent.parent_path(), error);
    if (error) throw TovelError(TovelError::storageUnavailable);
  }
  files::ensurePrivateDirectory(parent);
  files::ensurePrivateDirectory(directory_);
}

FileDescriptor VpnProfileStore::openDirectory() const { return files::openPrivateDirectory(directory_); }

std::string VpnProfileStore::fileName(const halcyra::Uuid& id) { return id.upperText() + std::string(fileSuffix); }

std::optional<VpnProfile> VpnProfileStore::loadAt(int directory, const std::string& name) const {
  const auto bytes = files::readPrivateRecord(directory, name, maximumRecordSize, recordKind);
  if (!bytes) return std::nullopt;
  auto profile = VpnProfile::fromJson(parseJson(halcyra::ByteSpan(*bytes)));
  // A record copied to another profile's file would otherwise be listed under an identifier whose
  // file is a different one, and saving or removing it would miss this file.
  if (fileName(profile.id) != name) throw TovelError(TovelError::corruptStorage);
  return profile;
}

VpnProfileStore::Listing VpnProfileStore::loadAll() const {
  const auto directory = openDirectory();
  Listing listing;
  auto names = entryNames(directory.get());
  // readdir promises no order; sorting gives the skipped names a steady one.
  std::ranges::sort(names);
  for (const auto& name : names) {
    if (!profileIdOf(name)) continue;
    try {
      // Removed since the listing: simply no longer saved.
      if (auto profile = loadAt(directory.get(), name)) listing.profiles.push_back(std::move(*profile));
    } catch (const std::exception&) {
      // One foreign or broken file must not take every other profile with it.
      listing.skipped.push_back(name);
    }
  }
  std::ranges::sort(listing.profiles, [](const VpnProfile& left, const VpnProfile& right) {
    return std::pair(left.creationOrder, left.id) < std::pair(right.creationOrder, right.id);
  });
  return listing;
}

std::optional<VpnProfile> VpnProfileStore::reload(const halcyra::Uuid& id) const {
  const auto directory = openDirectory();
  return loadAt(directory.get(), fileName(id));
}

VpnProfile VpnProfileStore::save(VpnProfile profile) const {
  // Only an unset order is filled in, so saving a saved copy again keeps its place. Callers must
  // go on with the returned profile: their own still holds 0 and would get a new place at the next
  // save.
  if (profile.creationOrder == 0) profile.creationOrder = newCreationOrder();
  const auto bytes = encodeJsonBytes(profile.toJson());
  if (bytes.size() > maximumRecordSize) throw TovelError(TovelError::invalidConfiguration);

  const auto directory = openDirectory();
  files::replacePrivateRecord(directory.get(), fileName(profile.id), bytes, temporaryPrefix, recordKind);
  return profile;
}

void VpnProfileStore::remove(const halcyra::Uuid& id) const {
  const auto directory = openDirectory();
  const std::string name = fileName(id);
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    throw TovelError(TovelError::storageUnavailable);
  }
}

}  // namespace tovel
