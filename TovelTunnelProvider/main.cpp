// halcyra-tovel-tunneld: the tunnel service. Runs one shop's tunnel at a time for the
// application, on a TUN device of its own, and speaks to the application over one Unix
// socket.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"
#include "TovelTunnelProvider/AccountResolverProcess.h"
#include "TovelTunnelProvider/Capabilities.h"
#include "TovelTunnelProvider/ServiceListener.h"
#include "TovelTunnelProvider/ServiceLog.h"
#include "TovelTunnelProvider/SocketActivation.h"
#include "TovelTunnelProvider/SystemAccounts.h"
#include "TovelTunnelProvider/TunnelService.h"
#include "TovelTunnelProvider/UnitGrants.h"

namespace {

// Members of this group may start tunnels, besides root.
constexpr const char* defaultStartGroup = "halcyra-tovel";
// The exit once callers can no longer be served: their accounts can no longer be told
// apart, or the socket can no longer be read (EX_SOFTWARE).
constexpr int servingLostStatus = 70;

int usage() {
  std::fputs("usage: halcyra-tovel-tunneld [--socket PATH] [--group NAME|GID] [--ready-fd N]\n", stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = tovel::defaultTunnelServiceSocket;
  // Told "ready" once the socket listens: whoever started the service waits for that.
  int readyDescriptor = -1;
  std::string startGroup = defaultStartGroup;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (std::strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
      startGroup = argv[++i];
    } else if (std::strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
      readyDescriptor = std::atoi(argv[++i]);
      if (readyDescriptor < 3) return usage();
    } else {
      return usage();
    }
  }

  if (tovel::provider::unitIsOfAnotherBuild()) return 78;

  // The process that runs tunnels works with two threads' worth of allocator arenas and
  // gives freed memory back early.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Every thread started from here on inherits the mask; only the waiter below takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  halcyra::FileDescriptor listening;
  try {
    listening = tovel::provider::takeActivationSocket();
  } catch (const std::exception&) {
    tovel::provider::logLine("the socket handed over is not one listening Unix stream socket");
    return 71;
  }
  // A call is decided by the groups the kernel recorded for the caller, never by a lookup
  // while it waits.
  const auto group = tovel::provider::groupNamed(startGroup);
  if (!group) {
    tovel::provider::logLine("no group %s; only root may start tunnels", startGroup.c_str());
  }
  // A socket handed over is systemd's, and stays at its path when this process ends.
  const bool ownsPath = !listening;
  if (ownsPath) {
    try {
      listening = tovel::provider::ServiceListener::listenAt(socketPath, group);
    } catch (const std::exception&) {
      tovel::provider::logLine("cannot listen at %s", socketPath.c_str());
      return 71;
    }
  }
  // Forked while this process is still alone and holds what the resolver keeps.
  std::shared_ptr<tovel::provider::AccountResolverProcess> accounts = tovel::provider::AccountResolverProcess::start();
  if (!accounts) {
    tovel::provider::logLine("cannot start the process that tells callers' accounts apart");
    return 71;
  }
  if (!tovel::provider::dropCapabilitiesButNetwork()) {
    tovel::provider::logLine("cannot drop capabilities");
    return 71;
  }

  tovel::provider::TunnelService::Dependencies dependencies;
  dependencies.identity = {TOVEL_PROVIDER_IDENTIFIER, TOVEL_BUILD_NUMBER};
  dependencies.engine = tovel::provider::linkedEngine();
  dependencies.network = tovel::provider::systemTunnelNetwork();
  dependencies.startGroup = group;
  // The interface is closed by now; a fresh process has to serve the next tunnel.
  dependencies.engineStopFailed = [] {
    tovel::provider::logLine("the engine did not stop; exiting");
    std::_Exit(75);
  };
  tovel::provider::TunnelService service(std::move(dependencies));
  auto listener = std::make_unique<tovel::provider::ServiceListener>(
      service, std::move(listening), tovel::provider::ServiceListener::Limits{}, accounts);

  if (readyDescriptor >= 0) {
    [[maybe_unused]] const auto written = ::write(readyDescriptor, "ready\n", 6);
    ::close(readyDescriptor);
  }
  // Under systemd (Type=notify) the start succeeds only now; without it, nothing happens.
  sd_notify(1, "READY=1");
  // A stop: the tunnel first, while every watcher's connection still takes its last
  // status, then the connections.
  std::mutex ending;
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    std::lock_guard lock(ending);
    if (!listener) return;
    service.shutdown();
    listener->stop();
  });
  const auto lost = listener->run();
  if (lost) {
    // Without it nobody but root could be served: a fresh pair of processes must take over
    // (systemd's restart, or the next activation). The tunnel stops as on any stop.
    tovel::provider::logLine("%s; exiting", lost->c_str());
    service.shutdown();
    listener->stop();
  }
  {
    std::lock_guard lock(ending);
    listener.reset();
  }
  if (!lost) waiter.join();
  if (ownsPath) ::unlink(socketPath.c_str());
  // The waiter only ends with a signal; the service is stopped either way.
  service.shutdown();
  // Nothing of the service outlives it.
  accounts.reset();
  std::_Exit(lost ? servingLostStatus : 0);
}
