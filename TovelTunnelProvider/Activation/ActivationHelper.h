#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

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

  // <prefix>/lib/halcyra-tovel/SystemExtensions/<identifier>.systemextension
  std::filesystem::path bundle(const std::string& identifier) const;
  std::filesystem::path installed(const std::string& identifier) const;
  std::filesystem::path stateFile(const std::string& identifier) const;
  std::filesystem::path socket() const { return runDirectory / socketName; }
};

// Starts the service from its installed copy, replacing one that runs; false when it
// did not come up.
using ServiceStarter = std::function<bool(const std::filesystem::path& executable, const std::filesystem::path& socket)>;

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

  ActivationHelper(ActivationPaths paths, VendorKey key, ServiceStarter starter);

  // 0 once finished, 1 after a failure (both reported on `events` first); the reason of
  // a failure goes to `reasons` as one line.
  int run(const std::string& identifier, std::istream& answers, std::ostream& events,
          std::ostream& reasons = std::cerr);

  // For tests: runs once the bundle has been verified, before its copy is installed.
  void afterVerification(std::function<void()> hook) { afterVerification_ = std::move(hook); }

 private:
  struct Refusal {
    std::int64_t code;
    std::string reason;
  };
  struct VerifiedBundle;

  std::optional<Refusal> activate(const std::string& identifier, std::istream& answers, std::ostream& events);
  std::optional<Refusal> install(const VerifiedBundle& bundle);

  ActivationPaths paths_;
  VendorKey key_;
  ServiceStarter starter_;
  std::function<void()> afterVerification_;
};

// Stops the service that the pid file names (only when it runs the installed copy) and
// starts the installed copy detached, waiting for it to listen.
bool startServiceDirectly(const std::filesystem::path& executable, const std::filesystem::path& socket);
// Where systemd runs the service: restarts its unit, which runs the installed copy.
bool restartServiceUnit(const std::filesystem::path& executable, const std::filesystem::path& socket);

}  // namespace tovel::provider
