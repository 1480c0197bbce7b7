/*
 * Sorts the command line into a mode and carries that mode out, with the process's exit status as
 * the result. A picture or the connection report returns from inside the switch. The windowed run
 * leaves the switch and goes on to prepare the environment and start the application, so that work
 * is done for no other mode.
 */
#include "TovelApp/Main/TovelMain.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "TovelApp/Shell/HalcyraTovelApp.h"
#include "TovelApp/Shell/SystemTunnel.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/ShopBrowser/AnchorlessTlsEnvironment.h"

namespace tovel {

TovelMain::Mode TovelMain::modeOf(const std::vector<std::string>& arguments) {
  // The size is tested first, so main may read arguments[3] in both snapshot modes. With
  // `--snapshot blue out.png` neither colour matches and the result is the window.
  if (arguments.size() == 4 && arguments[1] == "--snapshot") {
    if (arguments[2] == "light") return Mode::snapshotLight;
    if (arguments[2] == "dark") return Mode::snapshotDark;
  }
  if (arguments.size() == 2 && arguments[1] == "--connection-report") return Mode::connectionReport;
  return Mode::window;
}

co::Task<void> TovelMain::printConnectionReport() {
  const auto client = makeSystemTunnelClient(nullptr);
  const std::string report = co_await client->connectionReport();
  // Written by its size, so a zero byte inside the report would not cut it short.
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int TovelMain::main(int argc, char** argv, std::shared_ptr<AppObserver> observer) {
  const std::vector<std::string> arguments(argv, argv + argc);
  switch (modeOf(arguments)) {
    case Mode::snapshotLight:
      return snapshot(false, arguments[3]);
    case Mode::snapshotDark:
      return snapshot(true, arguments[3]);
    case Mode::connectionReport:
      // No toolkit: the report needs no display, window or running service.
      co::runToCompletion(g_main_context_default(), printConnectionReport());
      return 0;
    case Mode::window:
      break;
  }
  // Before the window: the web engine's network process starts with the environment
  // of this moment.
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // When the link cannot be read, the environment stays as it is and the window still opens.
  if (!error) useAnchorlessTls(anchorlessTlsModuleDirectory(executable.string()));
  HalcyraTovelApp app(std::move(observer));
  return app.run();
}

}  // namespace tovel
