// halcyra-tovel-activate: installs and starts the signed tunnel service of this
// installation. Runs as root (through pkexec, or directly by root); takes no path from
// its caller, only the identifier of the service to activate.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "TovelTunnelProvider/Activation/ActivationHelper.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: halcyra-tovel-activate IDENTIFIER\n", stderr);
    return 64;
  }
  if (::geteuid() != 0) {
    std::fputs("halcyra-tovel-activate: must run as root\n", stderr);
    return 77;
  }
  ::umask(022);
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  if (error) return 71;
  tovel::provider::ActivationPaths paths{self.parent_path().parent_path(),
                                         tovel::provider::ActivationPaths::defaultStateDirectory,
                                         tovel::provider::ActivationPaths::defaultRunDirectory};
  // Root itself may move the system's directories (tests do); a caller that pkexec
  // raised may not, and pkexec names that caller.
  bool moved = false;
  if (::getuid() == 0 && !std::getenv("PKEXEC_UID")) {
    if (const char* state = std::getenv("HALCYRA_TOVEL_STATE_DIRECTORY")) paths.stateDirectory = state, moved = true;
    if (const char* run = std::getenv("HALCYRA_TOVEL_RUN_DIRECTORY")) paths.runDirectory = run, moved = true;
  }
  // Under systemd its unit runs the installed copy; elsewhere the helper starts it.
  bool unit = false;
  for (const char* directory : {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system",
                                "/usr/local/lib/systemd/system"}) {
    unit = unit || fs::exists(fs::path(directory) / "halcyra-tovel-tunneld.service");
  }
  const bool systemd = !moved && unit && fs::exists("/run/systemd/system");
  tovel::provider::ActivationSettings settings;
  if (systemd) settings.loadedUnit = tovel::provider::loadedServiceUnit;
  tovel::provider::ActivationHelper helper(
      paths, tovel::VendorKey::builtIn(),
      systemd ? tovel::provider::restartServiceUnit : tovel::provider::startServiceDirectly,
      systemd ? tovel::provider::ServiceState(tovel::provider::serviceUnitState) : tovel::provider::ServiceState(),
      std::move(settings));
  std::ostringstream reasons;
  const int status = helper.run(argv[1], std::cin, std::cout, reasons);
  std::cerr << reasons.str() << std::flush;
  // The administrator looks for the service's trouble in the journal: the reason goes
  // there too, in the one line it is.
  if (systemd && status != 0) {
    auto line = reasons.str();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=3", "SYSLOG_IDENTIFIER=halcyra-tovel-activate", nullptr);
  }
  return status;
}
