/*
 * Swaps a tunnel's in-process device for a child process in the same namespace and watches that
 * child from outside. start() hands the settings over in a file, takes a line in the child's log
 * as the sign that it is up, and then configures its interface. The other methods work from the
 * child's pid, through signals and /proc, or from the same log.
 */
#include "host/internal/wireguard/testing/ProcessDevice.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/Hex.h"

namespace engine::wireguard::testing {

using engine::testing::ChildProcess;
using engine::testing::NetworkNamespace;

std::unique_ptr<ProcessDevice> ProcessDevice::start(GoPeerTunnel& tunnel, const std::string& program) {
  // The old device has to let go of its port before the child can listen on it in the same
  // namespace. The tunnel is left without a device of its own, even when the start fails.
  tunnel.device->close();
  tunnel.device.reset();
  std::unique_ptr<ProcessDevice> device(new ProcessDevice);
  {
    // The scope closes the stream, so the settings are flushed to disk before the child starts.
    std::ofstream settings(device->dir_.file("settings"));
    settings << "private_key=" << halcyra::lowerHex(tunnel.ourKey.span()) << "\nlisten_port=51820\npublic_key="
             << tunnel.theirPublicHex() << "\nendpoint=" << tunnel.theirEndpoint() << "\nallowed_ip=10.150.0.2/32\n";
  }
  const auto tun = NetworkNamespace::interfaceName("tpd");
  const auto log = device->dir_.file("device.log");
  device->process_ = ChildProcess::start(tunnel.ours.command({program, tun, device->dir_.file("settings")}), log,
                                         ChildProcess::Group::own);
  const bool ready = engine::testing::waitUntilReady(device->process_, [&] {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line == "ready") return true;
    }
    return false;
  });
  if (!ready) {
    ADD_FAILURE() << "the device process did not start";
    return nullptr;
  }
  // The interface comes from the child, so these commands have to follow its "ready".
  tunnel.ours.mustRun({"ip", "addr", "add", "10.150.0.1/24", "dev", tun});
  tunnel.ours.mustRun({"ip", "link", "set", tun, "mtu", "1420", "up"});
  return device;
}

std::string ProcessDevice::log() const {
  std::ifstream in(dir_.file("device.log"));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ProcessDevice::threads() {
  if (!process_.running()) {
    // A wait status: 9 reads as "ended by signal 9", 256 as "exited with 1".
    const int status = process_.ended().value_or(0);
    return WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) + "\n"
                               : "exited with " + std::to_string(WEXITSTATUS(status)) + "\n";
  }
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  std::string lines;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(process_.pid()) + "/task", error)) {
    const std::string stat = read(task.path() / "stat");
    // A thread's name may itself hold spaces and parentheses, so the last ')' ends it: "712 (a) b)
    // S 1" gives "S". A thread that ended meanwhile reads as empty text and shows "?".
    const auto nameEnd = stat.rfind(')');
    const std::string state = nameEnd == std::string::npos ? "?" : stat.substr(nameEnd + 2, 1);
    lines += task.path().filename().string() + " " + read(task.path() / "comm") + " " + state + " " +
             read(task.path() / "wchan") + "\n";
  }
  return lines;
}

bool ProcessDevice::stop() const { return ::kill(process_.pid(), SIGSTOP) == 0; }
bool ProcessDevice::resume() const { return ::kill(process_.pid(), SIGCONT) == 0; }

long ProcessDevice::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long ProcessDevice::descriptors() const {
  std::error_code error;
  long count = 0;
  // increment() reports a failure through `error` where ++ would throw; the result is then -1, not
  // a partial count.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(process_.pid()) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

}  // namespace engine::wireguard::testing
