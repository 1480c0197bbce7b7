// TCP throughput (iperf3, one and four streams) through a WireGuard tunnel between
// two namespaces, with our device (its TUN with offloads, its worker pool at 2 and at
// the machine's cores) or wireguard-go on either end, and the CPU time the tunnel
// ends spent. Run by tools/bench; needs root and /dev/net/tun.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/Base64.h"
#include "common/Hex.h"
#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/UdpBind.h"
#include "host/internal/wireguard/X25519.h"
#include "host/testing/IperfReport.h"
#include "host/testing/Netns.h"
#include "TovelCore/testing/TestWorld.h"

namespace engine::wireguard {
namespace {

using engine::testing::NetworkNamespace;
using engine::testing::runProgram;

enum class Kind { ours, go };

struct Side {
  Side(Kind k, const char* label, int index, std::size_t pool)
      : kind(k), workers(pool), ns(label), key(x25519::generatePrivateKey()), inner("10.160.0." + std::to_string(index)),
        outer("172.31.160." + std::to_string(index)) {}
  Kind kind;
  std::size_t workers;
  NetworkNamespace ns;
  PrivateKey key;
  std::string inner;
  std::string outer;
  std::string interface;
  std::unique_ptr<Device> device;
  pid_t goPid = -1;
  std::string keyFile;
};

double processCpuSeconds(pid_t pid) {
  if (pid < 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool bringUp(Side& self, const Side& other) {
  const std::string otherPublic = halcyra::base64Encode(*x25519::publicKey(other.key));
  if (self.kind == Kind::ours) {
    self.interface = NetworkNamespace::interfaceName("tun");
    int fd = self.ns.openTun(self.interface, false, true);
    if (fd < 0) return false;
    self.ns.mustRun({"ip", "addr", "add", self.inner + "/24", "dev", self.interface});
    self.ns.mustRun({"ip", "link", "set", self.interface, "mtu", "1420"});
    std::string settings = "private_key=" + halcyra::lowerHex(self.key.span()) + "\nlisten_port=51820\npublic_key=" +
                           halcyra::lowerHex(*x25519::publicKey(other.key)) + "\nendpoint=" + other.outer +
                           ":51820\nallowed_ip=" + other.inner + "/32\n";
    return self.ns.inside([&] {
             auto tun = createTunFromFd(fd);
             if (!tun) return 1;
             DeviceOptions options;
             options.workers = self.workers;
             self.device = std::make_unique<Device>(*tun, newStandardUdpBind(), Logger::discard(), options);
             return self.device->ipcSet(settings) && self.device->up() ? 0 : 1;
           }) == 0;
  }
  self.interface = NetworkNamespace::interfaceName("wgg");
  tovel::testsupport::claimWireGuardInterface(self.interface);
  self.goPid = self.ns.spawn({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", self.interface}).pid();
  const std::string socket = "/var/run/wireguard/" + self.interface + ".sock";
  for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  self.keyFile =
      tovel::testsupport::writeTestWorldSecretFile(self.interface + ".key", halcyra::base64Encode(self.key.span()) + "\n").string();
  bool ok = self.ns.run({"wg", "set", self.interface, "private-key", self.keyFile, "listen-port", "51820", "peer",
                         otherPublic, "allowed-ips", other.inner + "/32", "endpoint", other.outer + ":51820"}) == 0;
  unlink(self.keyFile.c_str());
  self.ns.mustRun({"ip", "addr", "add", self.inner + "/24", "dev", self.interface});
  self.ns.mustRun({"ip", "link", "set", self.interface, "mtu", "1420", "up"});
  return ok;
}

struct Measurement {
  double gbitsPerSecond = 0;
  double cpuSecondsPerGigabyte = 0;
};

std::optional<Measurement> measure(Kind left, Kind right, std::size_t workers, int streams, int seconds) {
  Side a(left, "bench-a", 1, workers);
  Side b(right, "bench-b", 2, workers);
  const std::string vethA = NetworkNamespace::interfaceName("vba");
  const std::string vethB = NetworkNamespace::interfaceName("vbb");
  if (runProgram({"ip", "link", "add", vethA, "netns", a.ns.name(), "type", "veth", "peer", "name", vethB, "netns",
                  b.ns.name()}) != 0) {
    return std::nullopt;
  }
  for (auto [side, veth] : {std::pair{&a, vethA}, std::pair{&b, vethB}}) {
    side->ns.mustRun({"ip", "link", "set", "lo", "up"});
    side->ns.mustRun({"ip", "addr", "add", side->outer + "/24", "dev", veth});
    side->ns.mustRun({"ip", "link", "set", veth, "up"});
  }
  if (!bringUp(a, b) || !bringUp(b, a)) return std::nullopt;
  if (a.ns.run({"ping", "-c", "2", "-i", "0.2", "-w", "10", b.inner}) != 0) return std::nullopt;

  auto& server = b.ns.spawn({"iperf3", "-s", "-1", "-B", b.inner});
  // Listening is asked of the kernel: a client's try would use up the one-off server.
  if (!engine::testing::waitUntilReady(server, [&] {
        std::string listening;
        b.ns.run({"ss", "-Hltn", "sport = :5201"}, &listening);
        return !listening.empty();
      })) {
    return std::nullopt;
  }
  double cpuBefore = (a.kind == Kind::go ? processCpuSeconds(a.goPid) : 0) +
                     (b.kind == Kind::go ? processCpuSeconds(b.goPid) : 0) +
                     (a.kind == Kind::ours || b.kind == Kind::ours ? processCpuSeconds(-1) : 0);
  std::string report;
  int status = a.ns.run(
      {"iperf3", "-c", b.inner, "-t", std::to_string(seconds), "-P", std::to_string(streams), "-J"}, &report);
  double cpuAfter = (a.kind == Kind::go ? processCpuSeconds(a.goPid) : 0) +
                    (b.kind == Kind::go ? processCpuSeconds(b.goPid) : 0) +
                    (a.kind == Kind::ours || b.kind == Kind::ours ? processCpuSeconds(-1) : 0);
  server.stop();
  if (a.device) a.device->close();
  if (b.device) b.device->close();
  if (status != 0) return std::nullopt;
  // iperf3 exits 0 after a refused connection too: the report tells.
  const auto read = engine::testing::readIperfReport(report);
  if (const auto* error = std::get_if<std::string>(&read)) {
    std::fprintf(stderr, "iperf3: %s\n", error->c_str());
    return std::nullopt;
  }
  const auto& transfer = std::get<engine::testing::IperfTransfer>(read);
  return Measurement{transfer.receivedBitsPerSecond / 1e9,
                     (cpuAfter - cpuBefore) / (transfer.receivedBytes / 1e9)};
}

}  // namespace
}  // namespace engine::wireguard

int main(int argc, char** argv) {
  using namespace engine::wireguard;
  if (auto reason = engine::testing::netnsUnavailableReason()) {
    std::cerr << "throughput comparison skipped: " << *reason << "\n";
    return 0;
  }
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const auto cores = static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("%zu cores, load average at the start: %s\n", cores, load.c_str());
  struct Row {
    std::string name;
    Kind left;
    Kind right;
    std::size_t workers;
    int streams;
    std::optional<Measurement> result;
  };
  std::vector<Row> rows;
  for (int streams : {1, 4}) {
    const std::string suffix = streams == 1 ? ", 1 stream" : ", 4 streams";
    rows.push_back({"(a) ours <-> ours, pool 2" + suffix, Kind::ours, Kind::ours, 2, streams, {}});
    rows.push_back({"(a') ours <-> ours, pool " + std::to_string(cores) + suffix, Kind::ours, Kind::ours, cores,
                    streams, {}});
    rows.push_back({"(b) wireguard-go <-> wireguard-go" + suffix, Kind::go, Kind::go, 0, streams, {}});
    rows.push_back({"(c) ours -> wireguard-go, pool 2" + suffix, Kind::ours, Kind::go, 2, streams, {}});
  }
  int failures = 0;
  for (auto& row : rows) {
    row.result = measure(row.left, row.right, row.workers, row.streams, seconds);
    if (!row.result) {
      ++failures;
      std::printf("%-48s failed\n", row.name.c_str());
      continue;
    }
    std::printf("%-48s %7.2f Gbit/s  %6.2f CPU s/GB (both tunnel ends)\n", row.name.c_str(),
                row.result->gbitsPerSecond, row.result->cpuSecondsPerGigabyte);
  }
  for (std::size_t first : {std::size_t{0}, std::size_t{4}}) {
    if (rows[first].result && rows[first + 2].result) {
      std::printf("ratio a/b with %d stream(s): %.2f (goal >= 3)\n", rows[first].streams,
                  rows[first].result->gbitsPerSecond / rows[first + 2].result->gbitsPerSecond);
    }
  }
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average at the end: %s\n", load.c_str());
  return failures == 0 ? 0 : 1;
}
