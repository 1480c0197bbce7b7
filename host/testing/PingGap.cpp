#include "host/testing/PingGap.h"

#include <fstream>
#include <thread>
#include <vector>

#include "host/testing/TempDir.h"

namespace engine::testing {
namespace {

using Seconds = std::chrono::duration<double>;

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The times of the replies that ping -D printed, "[1734470000.123456] 64 bytes from ...".
std::vector<double> replyTimes(const std::string& log) {
  std::vector<double> times;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 3 || line[0] != '[' || line.find(" bytes from ") == std::string::npos) continue;
    times.push_back(std::stod(line.substr(1, line.find(']') - 1)));
  }
  return times;
}

}  // namespace

std::optional<Seconds> longestPingGap(const NetworkNamespace& from, const std::string& destination,
                                      const std::function<void()>& change, std::chrono::seconds after) {
  TempDir dir;
  const auto log = dir.file("ping.log");
  auto ping = ChildProcess::start(from.command({"ping", "-D", "-n", "-i", "0.2", destination}), log);
  const bool answered = eventually([&] { return !replyTimes(log).empty(); }, std::chrono::seconds(30));
  if (!answered) return std::nullopt;
  const double changed = wallSeconds();
  change();
  std::this_thread::sleep_for(after);
  const double ended = wallSeconds();
  ping.stop();
  double previous = changed;
  double longest = 0;
  for (const double at : replyTimes(log)) {
    if (at < changed) {
      previous = at;
      continue;
    }
    longest = std::max(longest, at - previous);
    previous = at;
  }
  return Seconds(std::max(longest, ended - previous));
}

}  // namespace engine::testing
