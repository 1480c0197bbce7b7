#pragma once

// Update checks as the other platform's update framework makes them, over the HTTPS
// transport: fetch the feed, take the newest build newer than this one, ask the
// delegate whether to go on, download the archive, check its Ed25519 signature and offer
// the verified archive to the user. Installing stays with the system's package manager.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <glib.h>

#include "TovelApp/Updater/UpdateFeed.h"
#include "TovelCore/Foundation/Error.h"
#include "TovelMac/Runtime/HttpsClient.h"
#include "TovelMac/Runtime/Spawn.h"
#include "common/Bytes.h"

namespace tovel {

struct VerifiedUpdate {
  std::string version;
  std::optional<std::string> shortVersion;
  std::filesystem::path archive;  // in a directory of its own that only this user can open
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual std::optional<std::string> feedURLString() const = 0;
  // False, with the reason in `error`, refuses `item` before anything is downloaded.
  virtual bool shouldProceedWithUpdate(const UpdateItem& item, std::optional<PlatformError>& error) = 0;
};

// Where the outcome of a check is shown.
class UpdateUserDriver {
 public:
  virtual ~UpdateUserDriver() = default;
  virtual void showUpdateFound(const VerifiedUpdate& update) = 0;
  virtual void showUpToDate() = 0;
  virtual void showUpdateError(const std::string& message) = 0;
};

struct UpdateControllerSettings {
  std::string runningVersion;
  halcyra::Bytes publicKey;
  HttpsClientConfiguration transport;
  std::filesystem::path downloads;  // empty: the system's temporary directory
};

inline constexpr std::uint64_t maximumUpdateArchiveBytes = 512ull << 20;

class UpdateController {
 public:
  UpdateController(GMainContext* context, UpdaterDelegate& delegate, UpdateUserDriver& user,
                   UpdateControllerSettings settings);
  ~UpdateController();  // cancels a check in flight
  UpdateController(const UpdateController&) = delete;
  UpdateController& operator=(const UpdateController&) = delete;

  void startUpdater();
  // True once started while no check runs.
  bool canCheckForUpdates() const { return canCheck_; }
  // Called at once with the current value, then with every change.
  void observeCanCheck(std::function<void(bool)> observer);
  void checkForUpdates();

 private:
  co::Task<void> check();
  co::Task<void> runCheck();
  void setCanCheck(bool value);

  GMainContext* context_;
  UpdaterDelegate& delegate_;
  UpdateUserDriver& user_;
  UpdateControllerSettings settings_;
  bool started_ = false;
  bool canCheck_ = false;
  std::function<void(bool)> observer_;
  co::TaskHandle session_;
};

}  // namespace tovel
