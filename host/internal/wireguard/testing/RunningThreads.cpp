#include "host/internal/wireguard/testing/RunningThreads.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace engine::wireguard::testing {
namespace {

constexpr auto interval = std::chrono::microseconds(500);

// A /proc file read again from its start; empty when the thread is gone.
std::string reread(int fd) {
  char text[512];
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

int openTaskFile(pid_t thread, const char* name) {
  return ::open(("/proc/self/task/" + std::to_string(thread) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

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

RunningThreadSampler::RunningThreadSampler(std::vector<std::vector<pid_t>> groups) {
  for (const auto& group : groups) {
    auto& watched = groups_.emplace_back();
    for (pid_t thread : group) watched.push_back({openTaskFile(thread, "stat"), openTaskFile(thread, "schedstat"), 0});
    histograms_.emplace_back(group.size() + 1, 0);
  }
  thread_ = std::thread([this] { run(); });
}

RunningThreadSampler::~RunningThreadSampler() {
  stop();
  for (auto& group : groups_) {
    for (auto& watched : group) {
      if (watched.stat >= 0) ::close(watched.stat);
      if (watched.schedstat >= 0) ::close(watched.schedstat);
    }
  }
}

void RunningThreadSampler::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void RunningThreadSampler::run() {
  bool first = true;
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      std::size_t running = 0;
      for (auto& watched : groups_[g]) {
        const auto stat = reread(watched.stat);
        // The state follows the name's closing parenthesis.
        const auto close = stat.rfind(')');
        const bool runnable = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R';
        const unsigned long long cpu = std::strtoull(reread(watched.schedstat).c_str(), nullptr, 10);
        if (runnable && cpu > watched.cpuNanos && !first) ++running;
        watched.cpuNanos = cpu;
      }
      if (!first) ++histograms_[g][running];
    }
    first = false;
    // A sampler that fell behind starts afresh rather than catching up in a burst.
    next = std::max(next + interval, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(next);
  }
  timespec own{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
  ownCpuSeconds_ = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
}

}  // namespace engine::wireguard::testing
