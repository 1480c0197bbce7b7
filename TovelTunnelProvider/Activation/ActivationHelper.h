#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "TovelMac/SystemTunnelClient/Activation/ExtensionBundle.h"
#include "TovelMac/SystemTunnelClient/BuildTrust/TrustedInstallation.h"

namespace tovel::provider {

// Where the activation helper works. Only the prefix it is installed in provides the
// bundle; the two directories are the system's own.
struct ActivationPaths {
  std::filesystem::path prefix;          // <prefix>/bin/halcyra-tovel-activate
  std::filesystem::path stateDirectory;  // installed copies and their state files
  std::filesystem::path runDirectory;    // the service's socket

  static constexpr const char* defaultStateDirectory = "/var/lib/halcyra-tovel/extensions";
  static constexpr const char* defaultRunDirectory = "/run/halcyra-tovel";
  static constexpr const char* serviceExecutable = "halcyra-tovel-tunneld";
  static constexpr const char* socketName = "tunneld.sock";
  // The service's unit, in the bundle beside the executable it runs and signed with it.
  static constexpr const char* serviceUnit = "halcyra-tovel-tunneld.service";

  // <prefix>/lib/halcyra-tovel/SystemExtensions/<identifier>.systemextension
  std::filesystem::path bundle(const std::string& identifier) const;
  std::filesystem::path installed(const std::string& identifier) const;
  std::filesystem::path stateFile(const std::string& identifier) const;
  std::filesystem::path socket() const { return runDirectory / socketName; }
};

// Starts the service from its installed copy, replacing one that runs; false when it
// did not come up.
using ServiceStarter = std::function<bool(const std::filesystem::path& executable, const std::filesystem::path& socket)>;
// The service's state as the manager that starts it tells it, for the reason of a
// failure; empty when there is none to tell.
using ServiceState = std::function<std::string()>;

// The points of an activation, in their order, each told once it is passed: the bundle
// verified; then, under the state directory's lock, a staging directory of this run's own
// made, each file written into it, synced, the staged copy checked, the old copy moved
// aside (only where the file system cannot exchange two directories), the copy in place,
// and its state recorded.
enum class InstallStep {
  verified,
  locked,
  staged,
  wroteExecutable,
  wroteExecutableSignature,
  wroteInfo,
  wroteInfoSignature,
  synced,
  checked,
  retired,
  swapped,
  recorded,
};

// The unit that systemd runs the service under, as systemd has it: its file, that file's
// text, and whether systemd has loaded the file as it now stands.
struct LoadedUnit {
  std::filesystem::path path;
  std::optional<std::string> text;
  bool reloadNeeded = false;
};

// How one helper runs: the time the service has to answer, the unit systemd has loaded
// where systemd runs the service (none elsewhere), and whom it tells of each step it
// passes with the staging directory of the install (empty before there is one).
struct ActivationSettings {
  // How long the service has to answer a hello before it counts as not running.
  std::chrono::milliseconds answerLimit{5000};
  // None when systemd does not tell.
  std::function<std::optional<LoadedUnit>()> loadedUnit;
  std::function<void(InstallStep, const std::filesystem::path& staging)> watch;
};

// Installs the signed copy of the tunnel service from the helper's own prefix and starts
// it. It talks over two streams: events as JSON lines,
//   {"event":"replace?","installed":{"identifier","version"},"new":{"identifier","version"}}
//   {"event":"finished"}   {"event":"failed","domain":"OSSystemExtensionErrorDomain","code":N}
// and after "replace?" one answer line, "replace" or anything else for no.
class ActivationHelper {
 public:
  static constexpr const char* errorDomain = "OSSystemExtensionErrorDomain";
  // The codes of the platform's system-extension errors.
  static constexpr std::int64_t unsupportedParentBundleLocation = 3;
  static constexpr std::int64_t extensionNotFound = 4;
  static constexpr std::int64_t codeSignatureInvalid = 8;
  static constexpr std::int64_t validationFailed = 9;
  static constexpr std::int64_t requestCanceled = 11;

  // Held by the run that installs, over its check, its staging and its swap.
  static constexpr const char* lockName = ".activation.lock";

  ActivationHelper(ActivationPaths paths, VendorKey key, ServiceStarter starter, ServiceState state = {},
                   ActivationSettings settings = {});

  // 0 once finished, 1 after a failure (both reported on `events` first); the reason of
  // a failure goes to `reasons` as one line.
  int run(const std::string& identifier, std::istream& answers, std::ostream& events,
          std::ostream& reasons = std::cerr);

 private:
  struct Refusal {
    std::int64_t code;
    std::string reason;
  };
  struct VerifiedBundle;

  std::optional<Refusal> activate(const std::string& identifier, std::istream& answers, std::ostream& events);
  std::optional<Refusal> install(const VerifiedBundle& bundle);
  // Puts the staged copy at the target, keeping the old copy whole until then; the
  // path of the displaced old copy, none when there was none, or the refusal.
  std::variant<std::optional<std::filesystem::path>, Refusal> swap(const std::filesystem::path& staging,
                                                                  const std::filesystem::path& target);
  void told(InstallStep step, const std::filesystem::path& staging = {}) const;
  void requireCopyOf(const VerifiedBundle& bundle, const std::filesystem::path& directory) const;
  // Running means answering: a socket that accepts may be systemd's, with no service behind.
  bool serviceAnswers(const std::string& identifier) const;
  std::optional<Refusal> started(const std::string& identifier, const std::filesystem::path& executable);

  ActivationPaths paths_;
  VendorKey key_;
  ServiceStarter starter_;
  ServiceState state_;
  ActivationSettings settings_;
};

// The name prefix of every staging directory of the identifier's installs, and of an
// old copy moved aside: what a run finds under it is another run's, left by a crash.
std::string stagingPrefix(const std::string& identifier);

// Stops the service that the pid file names (only when it runs the installed copy) and
// starts the installed copy detached, waiting for it to listen.
bool startServiceDirectly(const std::filesystem::path& executable, const std::filesystem::path& socket);
// Where systemd runs the service: restarts its unit, which runs the installed copy.
bool restartServiceUnit(const std::filesystem::path& executable, const std::filesystem::path& socket);
// That unit's state as systemd tells it: "halcyra-tovel-tunneld.service: ActiveState=..."
std::string serviceUnitState();
// That unit as systemd has loaded it; none when systemd does not tell.
std::optional<LoadedUnit> loadedServiceUnit();
// Why the unit systemd has loaded is not the bundle's, in one line; none when it is.
std::optional<std::string> unitOfAnotherBuild(const std::string& bundleUnit, const std::filesystem::path& bundle,
                                              const std::optional<LoadedUnit>& loaded);

}  // namespace tovel::provider
