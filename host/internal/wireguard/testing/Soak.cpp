// The long cases outside the suite: our device (in a process of its own) beside
// wireguard-go in namespaces, pinged every 0.2 s for many minutes through its rekeys,
// then stopped (SIGSTOP) for a long while: the pings answered, the longest gap, the
// sessions, the memory and descriptors over the soak, and the first reply once it
// continues.
//   wireguard-soak [minutes of traffic] [seconds stopped] (run by tools/soak)
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/ToolArguments.h"
#include "host/internal/wireguard/testing/GoPeerTunnel.h"
#include "host/internal/wireguard/testing/ProcessDevice.h"
#include "host/testing/PingGap.h"

namespace {

using engine::testing::PingLog;
using engine::wireguard::testing::GoPeerTunnel;
using engine::wireguard::testing::ProcessDevice;
using namespace std::chrono_literals;

// The longest wait between replies in [from, to], the edges counting.
double longestGap(const std::vector<double>& replies, double from, double to) {
  double previous = from;
  double longest = 0;
  for (const double at : replies) {
    if (at < from || at > to) continue;
    longest = std::max(longest, at - previous);
    previous = at;
  }
  return std::max(longest, to - previous);
}

}  // namespace

int main(int argc, char** argv) {
  const halcyra::ToolArguments arguments(
      argc, argv, "wireguard-soak [minutes of traffic, 1 to 1440, 20] [seconds stopped, 1 to 86400, 600]", 2);
  const auto minutes = arguments.number(1, 1, 1440, 20);
  const auto stopped = arguments.number(2, 1, 86400, 600);
  // Each figure as soon as it is known, also into a log file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto reason = engine::testing::netnsUnavailableReason()) {
    std::fprintf(stderr, "wireguard-soak: %s\n", reason->c_str());
    return 1;
  }
  GoPeerTunnel tunnel({});
  if (!tunnel.start()) return 1;
  const auto device = ProcessDevice::start(tunnel, DEVICE_PROCESS_PATH);
  if (!device || !tunnel.wg({"set", tunnel.goName, "peer", tunnel.ourPublicBase64(), "persistent-keepalive", "25"}) ||
      !tunnel.pingFromOurs()) {
    std::fprintf(stderr, "wireguard-soak: the tunnel did not carry\n");
    return 1;
  }
  const long residentBefore = device->residentKiB();
  const long descriptorsBefore = device->descriptors();

  PingLog ping(tunnel.ours, "10.150.0.2");
  const double began = PingLog::wallNow();
  std::set<std::string> handshakes;
  const auto soakEnds = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  while (std::chrono::steady_clock::now() < soakEnds) {
    handshakes.insert(tunnel.theirShow("latest-handshakes"));
    std::this_thread::sleep_for(5s);
  }
  const double soaked = PingLog::wallNow();
  const auto replies = ping.replies();
  std::size_t answered = 0;
  for (const double at : replies) answered += at >= began && at <= soaked;
  // A ping lost shows as a gap of two intervals or more.
  std::printf("soak of %lld min: %zu pings answered, longest gap between replies %.2f s, %zu sessions\n",
              static_cast<long long>(minutes), answered, longestGap(replies, began, soaked), handshakes.size());
  std::printf("device process: resident %ld -> %ld KiB, descriptors %ld -> %ld\n", residentBefore,
              device->residentKiB(), descriptorsBefore, device->descriptors());

  device->stop();
  std::this_thread::sleep_for(std::chrono::seconds(stopped));
  const double continued = PingLog::wallNow();
  device->resume();
  double first = -1;
  const auto waitEnds = std::chrono::steady_clock::now() + 60s;
  while (first < 0 && std::chrono::steady_clock::now() < waitEnds) {
    for (const double at : ping.replies()) {
      if (at >= continued) {
        first = at - continued;
        break;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  if (first < 0) {
    std::printf("stopped for %lld s: no reply within 60 s of SIGCONT\n", static_cast<long long>(stopped));
    return 1;
  }
  std::printf("stopped for %lld s: first reply %.2f s after SIGCONT\n", static_cast<long long>(stopped), first);
  return 0;
}
