#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "TovelApp/ShopView/Observers.h"
#include "common/Uuid.h"

namespace tovel {

// The application's few settings: one JSON object of text values in
// "defaults.json" of a private directory ($XDG_CONFIG_HOME/halcyra-tovel). Every
// change is a read-modify-write under an exclusive flock on "defaults.lock",
// replacing the file atomically and durably, so two windows or processes never lose
// each other's keys. Reading never writes.
class UserDefaults final {
 public:
  static constexpr std::string_view fileName = "defaults.json";
  static constexpr std::string_view lockFileName = "defaults.lock";
  static constexpr std::string_view temporaryPrefix = ".defaults-";
  static constexpr std::size_t maximumSize = 65536;

  static constexpr std::string_view appearanceKey = "halcyra-tovel-appearance";
  // "halcyra-tovel-shop-device-<lower-case site id>"
  static std::string shopDeviceKey(const halcyra::Uuid& siteID);
  // "halcyra-tovel-setup-device-<lower-case invitation id>"
  static std::string setupDeviceKey(const halcyra::Uuid& invitationID);

  // "$XDG_CONFIG_HOME/halcyra-tovel"; storageUnavailable without a home directory.
  static std::filesystem::path defaultDirectory();

  // Creates the directory with mode 0700 when it is missing (its parent with the usual
  // mode). storageUnavailable when it cannot be examined or created, unsafeStorage
  // when it is not a private directory of this user.
  explicit UserDefaults(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }

  // None when the key is not set. unsafeStorage for a file that is not a private
  // regular file of this user with one link and at most 64 KiB; corruptStorage for
  // one that is not an object of text values.
  std::optional<std::string> string(std::string_view key) const;
  std::map<std::string, std::string> all() const;

  // Fail as reading does (a corrupt file is left alone), with invalidConfiguration when
  // the file would grow past 64 KiB, or with the write's error; the file then holds
  // what it held before.
  void set(std::string_view key, std::string_view value);
  void remove(std::string_view key);

  // Called after every successful change, with its key, on the changing thread.
  using Subscription = Observers<const std::string&>::Subscription;
  [[nodiscard]] Subscription onChange(std::function<void(const std::string& key)> observer) {
    return changed_.add(std::move(observer));
  }

 private:
  using Values = std::map<std::string, std::string>;
  Values read(int directory) const;
  void change(const std::string& key, const std::function<void(Values&)>& edit);

  std::filesystem::path directory_;
  std::mutex mutex_;
  Observers<const std::string&> changed_;
};

}  // namespace tovel
