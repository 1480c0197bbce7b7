// TCP throughput (iperf3, one and four streams) through a WireGuard tunnel between
// two namespaces, with our device (its TUN with offloads, two threads a direction, two
// threads of engine work at a time per end) or wireguard-go on either end, against the
// plain veth pair beneath; the CPU time the tunnel ends spent, the round trip idle and
// during the transfer, and the most threads of one end of ours in engine work at once
// as its tokens count them. Rows are interleaved over rounds. Then, apart (the profile
// slows the device), one transfer per row of ours with a profile of each end (perf, user
// mode): how many of its threads ran user code at once.
// Run by tools/bench; needs root and /dev/net/tun.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "common/Base64.h"
#include "common/Hex.h"
#include "common/testing/ToolArguments.h"
#include "host/internal/common/WorkTokens.h"
#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/UdpBind.h"
#include "host/internal/wireguard/X25519.h"
#include "host/internal/wireguard/testing/RunningThreads.h"
#include "host/testing/IperfReport.h"
#include "host/testing/Netns.h"
#include "TovelCore/testing/TestWorld.h"

namespace engine::wireguard {
namespace {

using engine::testing::NetworkNamespace;
using engine::testing::runProgram;

enum class Kind { ours, go };

struct Side {
  Side(Kind k, const char* label, int index, std::size_t perDirection, bool limited)
      : kind(k), workers(perDirection), capped(limited), ns(label), key(x25519::generatePrivateKey()), inner("10.160.0." + std::to_string(index)),
        outer("172.31.160." + std::to_string(index)) {}
  Kind kind;
  std::size_t workers;
  bool capped;
  NetworkNamespace ns;
  PrivateKey key;
  std::string inner;
  std::string outer;
  std::string interface;
  std::unique_ptr<Device> device;
  pid_t goPid = -1;
  std::string keyFile;
  // Each end of ours takes turns from tokens of its own, as two processes would.
  std::shared_ptr<common::WorkTokens> tokens;
  std::vector<pid_t> threads;  // those its device started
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
             if (self.capped) self.tokens = std::make_shared<common::WorkTokens>(2);
             options.tokens = self.tokens;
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

struct RoundTrip {
  double averageMs = 0;
  double lossPercent = 0;
};

// ping's summary: "N% packet loss" and "rtt min/avg/max/mdev = a/b/c/d ms".
std::optional<RoundTrip> roundTrip(const NetworkNamespace& from, const std::string& to, int count) {
  std::string output;
  from.run({"ping", "-q", "-c", std::to_string(count), "-i", "0.1", "-w", "30", to}, &output);
  RoundTrip trip;
  const auto loss = output.find("% packet loss");
  if (loss == std::string::npos) return std::nullopt;
  const auto lossStart = output.rfind(' ', loss);
  trip.lossPercent = std::atof(output.substr(lossStart + 1, loss - lossStart - 1).c_str());
  const auto rtt = output.find("= ", output.find("rtt"));
  if (rtt != std::string::npos) trip.averageMs = std::atof(output.substr(output.find('/', rtt) + 1).c_str());
  return trip;
}

// A counter of the namespace's /proc/net/snmp, e.g. ("Udp", "OutDatagrams"): the line of
// names and the line of values that follows it.
double snmpCounter(const NetworkNamespace& ns, const std::string& group, const std::string& name) {
  std::string text;
  ns.run({"cat", "/proc/net/snmp"}, &text);
  std::istringstream lines(text);
  for (std::string names, values; std::getline(lines, names) && std::getline(lines, values);) {
    if (names.rfind(group + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string key, value; n >> key && v >> value;) {
      if (key == name) return std::atof(value.c_str());
    }
  }
  return 0;
}

struct Measurement {
  double gbitsPerSecond = 0;
  // The sending end's UDP sends (a segmented one counts once) per received byte, and its
  // TCP segments sent again: a tunnel that does not segment toward its peer sends about
  // one datagram per 1.4 KB.
  double bytesPerUdpSend = 0;
  double retransmittedSegments = 0;
  double cpuSecondsPerGigabyte = 0;  // 0 without a tunnel of ours or wireguard-go's
  RoundTrip idle;
  RoundTrip loaded;  // pings sent during the transfer
  int mostWorking = 0;  // most threads in engine work at once on either end of ours
  // From the profile, the end of ours with the most: how many of its threads ran user
  // code at once at most, and in what share of the moments with any more than two did
  // (-1: no profile).
  int mostRunning = -1;
  double runningAboveTwoPercent = 0;
};

double tunnelCpuSeconds(const Side& a, const Side& b) {
  return (a.kind == Kind::go ? processCpuSeconds(a.goPid) : 0) + (b.kind == Kind::go ? processCpuSeconds(b.goPid) : 0) +
         (a.kind == Kind::ours || b.kind == Kind::ours ? processCpuSeconds(-1) : 0);
}

// With plain (no tunnel) the transfer runs straight over the veth pair; uncapped, our
// threads work without tokens.
std::optional<Measurement> measure(Kind left, Kind right, std::size_t workers, int streams, int seconds,
                                   bool plain, bool capped, bool profiled = false) {
  Side a(left, "bench-a", 1, workers, capped);
  Side b(right, "bench-b", 2, workers, capped);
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
  const std::string target = plain ? b.outer : b.inner;
  const auto startedBy = [](Side& self, const Side& other) {
    const auto before = testing::threadsOfThisProcess();
    if (!bringUp(self, other)) return false;
    for (pid_t thread : testing::threadsOfThisProcess()) {
      if (!before.contains(thread)) self.threads.push_back(thread);
    }
    return true;
  };
  if (!plain && (!startedBy(a, b) || !startedBy(b, a))) return std::nullopt;
  if (a.ns.run({"ping", "-c", "2", "-i", "0.2", "-w", "10", target}) != 0) return std::nullopt;

  Measurement result;
  auto idle = roundTrip(a.ns, target, 20);
  if (!idle) return std::nullopt;
  result.idle = *idle;

  auto& server = b.ns.spawn({"iperf3", "-s", "-1", "-B", target});
  // Listening is asked of the kernel: a client's try would use up the one-off server.
  if (!engine::testing::waitUntilReady(server, [&] {
        std::string listening;
        b.ns.run({"ss", "-Hltn", "sport = :5201"}, &listening);
        return !listening.empty();
      })) {
    return std::nullopt;
  }
  for (Side* side : {&a, &b}) {
    if (side->tokens) side->tokens->resetMostWorking();
  }
  std::vector<std::vector<pid_t>> ours;
  for (Side* side : {&a, &b}) {
    if (side->kind == Kind::ours && profiled) ours.push_back(side->threads);
  }
  testing::UserCodeProfile profile(ours);
  const double cpuBefore = tunnelCpuSeconds(a, b);
  std::optional<RoundTrip> loaded;
  std::thread pinging([&] { loaded = roundTrip(a.ns, target, 10 * std::max(1, seconds - 2)); });
  std::string report;
  int status = a.ns.run(
      {"iperf3", "-c", target, "-t", std::to_string(seconds), "-P", std::to_string(streams), "-J"}, &report);
  const double cpuAfter = tunnelCpuSeconds(a, b);
  const double udpSends = snmpCounter(a.ns, "Udp", "OutDatagrams");
  result.retransmittedSegments = snmpCounter(a.ns, "Tcp", "RetransSegs");
  pinging.join();
  if (profile.finish()) result.mostRunning = 0;
  for (const auto& histogram : profile.histograms()) {
    std::size_t samples = 0, aboveTwo = 0;
    for (std::size_t running = 0; running < histogram.size(); ++running) {
      samples += histogram[running];
      if (running > 2) aboveTwo += histogram[running];
      if (histogram[running] > 0) result.mostRunning = std::max(result.mostRunning, static_cast<int>(running));
    }
    if (samples > 0) {
      result.runningAboveTwoPercent = std::max(result.runningAboveTwoPercent, 100.0 * aboveTwo / samples);
    }
  }
  for (Side* side : {&a, &b}) {
    if (side->tokens) result.mostWorking = std::max(result.mostWorking, side->tokens->mostWorking());
  }
  server.stop();
  if (a.device) a.device->close();
  if (b.device) b.device->close();
  if (status != 0 || !loaded) return std::nullopt;
  result.loaded = *loaded;
  // iperf3 exits 0 after a refused connection too: the report tells.
  const auto read = engine::testing::readIperfReport(report);
  if (const auto* error = std::get_if<std::string>(&read)) {
    std::fprintf(stderr, "iperf3: %s\n", error->c_str());
    return std::nullopt;
  }
  const auto& transfer = std::get<engine::testing::IperfTransfer>(read);
  result.gbitsPerSecond = transfer.receivedBitsPerSecond / 1e9;
  if (!plain) {
    result.cpuSecondsPerGigabyte = (cpuAfter - cpuBefore) / (transfer.receivedBytes / 1e9);
    if (udpSends > 0) result.bytesPerUdpSend = transfer.receivedBytes / udpSends;
  }
  return result;
}

}  // namespace
}  // namespace engine::wireguard

int main(int argc, char** argv) {
  using namespace engine::wireguard;
  const halcyra::ToolArguments arguments(argc, argv,
                                         "wireguard-throughput [seconds per transfer, 1 to 3600, 10] "
                                         "[rounds, 1 to 100, 3] [rows, e.g. a,c; all]",
                                         3);
  const int seconds = static_cast<int>(arguments.number(1, 1, 3600, 10));
  const int rounds = static_cast<int>(arguments.number(2, 1, 100, 3));
  const auto wantedRows = arguments.text(3);
  struct Row {
    std::string name;
    Kind left;
    Kind right;
    int streams;
    bool plain = false;
    bool capped = true;
    std::vector<Measurement> results;
    int failures = 0;
  };
  std::vector<Row> rows;
  for (int streams : {1, 4}) {
    const std::string suffix = streams == 1 ? ", 1 stream" : ", 4 streams";
    rows.push_back({"(a) ours <-> ours" + suffix, Kind::ours, Kind::ours, streams, false, true, {}, 0});
    rows.push_back({"(a0) ours <-> ours, no thread cap" + suffix, Kind::ours, Kind::ours, streams, false,
                    false, {}, 0});
    rows.push_back({"(b) wireguard-go <-> wireguard-go" + suffix, Kind::go, Kind::go, streams, false, true, {}, 0});
    rows.push_back({"(c) ours -> wireguard-go" + suffix, Kind::ours, Kind::go, streams, false, true, {}, 0});
    rows.push_back({"(v) veth, no tunnel" + suffix, Kind::go, Kind::go, streams, true, true, {}, 0});
  }
  // Only the rows asked for, by the letters in their parentheses.
  if (wantedRows) {
    const auto codeOf = [](const Row& row) { return row.name.substr(1, row.name.find(')') - 1); };
    std::set<std::string> codes;
    for (const auto& row : rows) codes.insert(codeOf(row));
    std::set<std::string> wanted;
    std::istringstream list(*wantedRows);
    for (std::string code; std::getline(list, code, ',');) {
      if (!codes.contains(code)) {
        std::string known;
        for (const auto& each : codes) known += (known.empty() ? "" : ", ") + each;
        arguments.refuse("no row \"" + code + "\" (" + known + ")");
      }
      wanted.insert(code);
    }
    std::erase_if(rows, [&](const Row& row) { return !wanted.contains(codeOf(row)); });
  }
  if (auto reason = engine::testing::netnsUnavailableReason()) {
    std::cerr << "throughput comparison skipped: " << *reason << "\n";
    return 0;
  }
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("%ld cores, load average at the start: %s\n", sysconf(_SC_NPROCESSORS_ONLN), load.c_str());
  // Interleaved: every row once per round, so that the machine's load falls on all alike.
  for (int round = 0; round < rounds; ++round) {
    for (auto& row : rows) {
      auto result = measure(row.left, row.right, 2, row.streams, seconds, row.plain, row.capped);
      if (!result) {
        ++row.failures;
        std::printf("round %d %-52s failed\n", round + 1, row.name.c_str());
        continue;
      }
      std::printf("round %d %-52s %6.2f Gbit/s %6.2f CPU s/GB  rtt idle %.3f ms, loaded %.3f ms (%.1f %% lost)"
                  "  threads in engine work at most %d, %.0f bytes per UDP send, %.0f segments retransmitted\n",
                  round + 1, row.name.c_str(), result->gbitsPerSecond, result->cpuSecondsPerGigabyte,
                  result->idle.averageMs, result->loaded.averageMs, result->loaded.lossPercent, result->mostWorking, result->bytesPerUdpSend,
                  result->retransmittedSegments);
      std::fflush(stdout);
      row.results.push_back(*result);
    }
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  std::printf("\nmedians over %d rounds of %d s:\n", rounds, seconds);
  std::printf("| tunnel ends | streams | Gbit/s | CPU s/GB | rtt idle | rtt loaded | pings lost loaded "
              "| engine threads at most | bytes per UDP send | segments retransmitted |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  int failures = 0;
  for (const auto& row : rows) {
    failures += row.failures;
    if (row.results.empty()) continue;
    std::vector<double> rate, cpu, idle, loaded, lost, perSend, retransmitted;
    int most = 0;
    for (const auto& r : row.results) {
      rate.push_back(r.gbitsPerSecond);
      cpu.push_back(r.cpuSecondsPerGigabyte);
      idle.push_back(r.idle.averageMs);
      loaded.push_back(r.loaded.averageMs);
      lost.push_back(r.loaded.lossPercent);
      perSend.push_back(r.bytesPerUdpSend);
      retransmitted.push_back(r.retransmittedSegments);
      most = std::max(most, r.mostWorking);
    }
    const std::string name = row.name.substr(0, row.name.rfind(','));
    std::printf("| %s | %d | %.2f | %s | %.3f ms | %.3f ms | %.1f %% | %s | %s | %.0f |\n", name.c_str(),
                row.streams, median(rate), row.plain ? "-" : (std::to_string(median(cpu)).substr(0, 4)).c_str(),
                median(idle), median(loaded), median(lost),
                row.left == Kind::ours && row.capped ? std::to_string(most).c_str() : "-",
                row.plain ? "-" : std::to_string(static_cast<long>(median(perSend))).c_str(), median(retransmitted));
  }
  std::printf("\nthreads of one end of ours in user code at once (perf at 20 kHz, within 50 us), one profiled "
              "transfer per row:\n");
  for (const auto& row : rows) {
    if (row.left != Kind::ours || row.plain) continue;
    auto result = measure(row.left, row.right, 2, row.streams, seconds, row.plain, row.capped, true);
    if (!result || result->mostRunning < 0) {
      std::printf("%-52s no profile\n", row.name.c_str());
      continue;
    }
    std::printf("%-52s at most %d, more than 2 in %.2f %% of the moments with any\n", row.name.c_str(),
                result->mostRunning, result->runningAboveTwoPercent);
  }
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load average at the end: %s\n", load.c_str());
  return failures == 0 ? 0 : 1;
}
