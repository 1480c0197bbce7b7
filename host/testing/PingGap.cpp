/*
 * Measures how long a change interrupts connectivity, using the timestamps that ping writes to a
 * log. PingLog starts ping in the constructor and reads the log afresh on each call to replies().
 * longestPingGap compares those times with its own clock readings, so both must come from the wall
 * clock.
 */
#include "host/testing/PingGap.h"

#include <algorithm>
#include <fstream>
#include <thread>

namespace engine::testing {

PingLog::PingLog(const NetworkNamespace& from, const std::string& destination)
    : log_(dir_.file("ping.log")),
      ping_(ChildProcess::start(from.command({"ping", "-D", "-n", "-i", "0.2", destination}), log_)) {}

double PingLog::wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The lines of a reply read "[1734470000.123456] 64 bytes from ...".
std::vector<double> PingLog::replies() const {
  std::vector<double> times;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 3 || line[0] != '[' || line.find(" bytes from ") == std::string::npos) continue;
    // In "[1734470000.123456] 64 bytes", the bracket is at index 18, so the 17 characters after
    // the first are parsed.
    times.push_back(std::stod(line.substr(1, line.find(']') - 1)));
  }
  return times;
}

std::optional<std::chrono::duration<double>> longestPingGap(const NetworkNamespace& from,
                                                            const std::string& destination,
                                                            const std::function<void()>& change,
                                                            std::chrono::seconds after) {
  PingLog ping(from, destination);
  if (!eventually([&] { return !ping.replies().empty(); }, std::chrono::seconds(30))) return std::nullopt;
  const double changed = PingLog::wallNow();
  change();
  std::this_thread::sleep_for(after);
  const double ended = PingLog::wallNow();
  // Replies before the change still move `previous`, so the first gap starts at the last of them:
  // with replies at 10.0 and 12.0 and the change at 10.1, it is 2.0 s.
  double previous = changed;
  double longest = 0;
  for (const double at : ping.replies()) {
    if (at >= changed) longest = std::max(longest, at - previous);
    previous = at;
  }
  return std::chrono::duration<double>(std::max(longest, ended - previous));
}

}  // namespace engine::testing
