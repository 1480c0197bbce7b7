/*
 * Keeps text settings in one JSON object on disk, with nothing cached between calls. A lookup
 * opens the private directory, parses the whole record into a map and searches that, taking no
 * lock because a writer replaces the file in one step. Setting and removing both hand an edit to
 * change, which rereads, edits, compares and replaces the record while it holds the mutex and the
 * file lock. Observers are told after both locks are gone.
 */
#include "TovelApp/ShopView/UserDefaults.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Pairing/PrivateFiles.h"
#include "TovelCore/Pairing/UserDirectories.h"

namespace tovel {

namespace files = privatefiles;
using halcyra::FileDescriptor;

namespace {

constexpr std::string_view recordKind = "user defaults";

// The lock file of every read-modify-write, opened without following a link.
FileDescriptor openLockFile(int directory) {
  // A symbolic link at this name fails the open with ELOOP, which becomes unsafeStorage below.
  // O_NONBLOCK keeps the open itself from hanging on something like a FIFO, before fstat can tell
  // what was opened.
  constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  auto file = files::openAt(directory, UserDefaults::lockFileName, flags, 0600);
  if (!file) throw TovelError(errno == ELOOP ? TovelError::unsafeStorage : TovelError::storageUnavailable);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw TovelError(TovelError::storageUnavailable);
  if (!files::isPrivateFile(status)) throw TovelError(TovelError::unsafeStorage);
  if (!files::clearNonBlocking(file.get())) throw TovelError(TovelError::storageUnavailable);
  return file;
}

}  // namespace

std::string UserDefaults::shopDeviceKey(const halcyra::Uuid& siteID) {
  return "halcyra-tovel-shop-device-" + siteID.lowerText();
}

std::string UserDefaults::setupDeviceKey(const halcyra::Uuid& invitationID) {
  return "halcyra-tovel-setup-device-" + invitationID.lowerText();
}

std::filesystem::path UserDefaults::defaultDirectory() { return userdirectories::configHome() / "halcyra-tovel"; }

UserDefaults::UserDefaults(std::filesystem::path directory) : directory_(std::move(directory)) {
  std::error_code error;
  if (!directory_.parent_path().empty()) {
    std::filesystem::create_directories(directory_.parent_path(), error);
    if (error) throw TovelError(TovelError::storageUnavailable);
  }
  files::ensurePrivateDirectory(directory_);
}

UserDefaults::Values UserDefaults::read(int directory) const {
  const auto bytes = files::readPrivateRecord(directory, fileName, maximumSize, recordKind);
  Values values;
  // No record yet counts as no values, so the first set starts from an empty map.
  if (!bytes) return values;
  nlohmann::json object;
  try {
    object = parseJson(halcyra::ByteSpan(*bytes));
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the file, so it is not turned into corruptStorage.
    throw;
  } catch (const std::exception&) {
    throw TovelError(TovelError::corruptStorage);
  }
  if (!object.is_object()) throw TovelError(TovelError::corruptStorage);
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) throw TovelError(TovelError::corruptStorage);
    values.emplace(key, value.get<std::string>());
  }
  return values;
}

std::map<std::string, std::string> UserDefaults::all() const {
  const auto directory = files::openPrivateDirectory(directory_);
  return read(directory.get());
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  const auto values = all();
  const auto found = values.find(std::string(key));
  if (found == values.end()) return std::nullopt;
  return found->second;
}

void UserDefaults::change(const std::string& key, const std::function<void(Values&)>& edit) {
  {
    const std::lock_guard inProcess(mutex_);
    const auto directory = files::openPrivateDirectory(directory_);
    // The lock has a file of its own because each write puts a new file under the data name; a
    // lock on the replaced one would no longer keep others out.
    const auto lockFile = openLockFile(directory.get());
    const files::ExclusiveLock acrossProcesses(lockFile.get());
    auto values = read(directory.get());
    const auto before = values;
    edit(values);
    // An edit that changes nothing, such as setting "dark" over "dark", neither writes nor
    // notifies.
    if (values == before) return;
    const auto text = encodeJsonBytes(nlohmann::json(values));
    // A file that reading would refuse is never written.
    if (text.size() > maximumSize) throw TovelError(TovelError::invalidConfiguration);
    // Under the lock no other writer is at work, so a temporary file found here was left by one
    // that died.
    files::removeStaleTemporaries(directory.get(), temporaryPrefix);
    files::replacePrivateRecord(directory.get(), fileName, text, temporaryPrefix, recordKind);
  }
  // Outside the block, so an observer may call set or remove without deadlocking on the mutex.
  changed_.notify(key);
}

void UserDefaults::set(std::string_view key, std::string_view value) {
  const std::string name(key);
  change(name, [&](Values& values) { values.insert_or_assign(name, std::string(value)); });
}

void UserDefaults::remove(std::string_view key) {
  const std::string name(key);
  change(name, [&](Values& values) { values.erase(name); });
}

}  // namespace tovel
