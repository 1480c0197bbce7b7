/*
 * Finds out how many threads of a group were in user code together by sampling them with perf. The
 * constructor starts perf on the given threads, the caller runs its load, and finish() ends the
 * recording, sorts the samples into short time windows and counts the distinct threads in each. An
 * empty dataPath_ marks a profile that did not start, which finish() and the destructor both
 * check.
 */
#include "host/internal/wireguard/testing/RunningThreads.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace engine::wireguard::testing {
namespace {

// A window about as long as perf's sampling period: two threads seen in one ran at
// nearly the same moment.
constexpr double windowSeconds = 0.00005;

}  // namespace

std::set<pid_t> threadsOfThisProcess() {
  std::set<pid_t> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return threads;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') threads.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(tasks);
  return threads;
}

UserCodeProfile::UserCodeProfile(std::vector<std::vector<pid_t>> groups) : groups_(std::move(groups)) {
  std::string threads;
  for (const auto& group : groups_) {
    for (pid_t thread : group) threads += (threads.empty() ? "" : ",") + std::to_string(thread);
  }
  // Returning here leaves dataPath_ empty, so finish() gives false and the histograms stay empty.
  if (threads.empty() || engine::testing::runProgram({"perf", "--version"}) != 0) return;
  static std::atomic<int> profiles{0};
  dataPath_ = (std::filesystem::temp_directory_path() /
               ("wireguard-throughput-" + std::to_string(::getpid()) + "-" + std::to_string(++profiles) + ".perf"))
                  .string();
  perf_ = engine::testing::ChildProcess::start(
      {"perf", "record", "-q", "-e", "cpu-clock:u", "-F", "20000", "-t", threads, "-o", dataPath_});
}

UserCodeProfile::~UserCodeProfile() {
  // perf ends before its file is removed, as it could still be writing it.
  perf_.stop();
  if (!dataPath_.empty()) std::filesystem::remove(dataPath_);
}

bool UserCodeProfile::finish() {
  if (dataPath_.empty()) return false;
  // perf writes its data on the signal and ends; however long that takes, it is waited for.
  ::kill(perf_.pid(), SIGINT);
  while (perf_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string samples;
  if (engine::testing::runProgram({"perf", "script", "-i", dataPath_, "-F", "tid,time"}, &samples) != 0) return false;
  std::map<pid_t, std::size_t> groupOf;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (pid_t thread : groups_[g]) groupOf[thread] = g;
  }
  // Per group, the threads seen in each window.
  std::vector<std::map<long long, std::set<pid_t>>> windows(groups_.size());
  std::istringstream lines(samples);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    pid_t thread = 0;
    double seconds = 0;
    if (!(fields >> thread >> seconds)) continue;
    const auto group = groupOf.find(thread);
    if (group == groupOf.end()) continue;
    // Windows have fixed edges: 12.34567 s and 12.34569 s both fall in 246913, 12.34571 s in
    // 246914. The set counts a thread sampled twice in a window once.
    windows[group->second][static_cast<long long>(std::floor(seconds / windowSeconds))].insert(thread);
    ++count;
  }
  histograms_.clear();
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    // The index is a number of threads, hence one slot more than the group has. Three threads seen
    // as {1}, {1,2}, {2,3} give 0, 1, 2, 0; slot 0 stays zero because a window exists once a
    // thread is in it.
    auto& histogram = histograms_.emplace_back(groups_[g].size() + 1, 0);
    for (const auto& [window, threads] : windows[g]) ++histogram[threads.size()];
  }
  return count > 0;
}

}  // namespace engine::wireguard::testing
