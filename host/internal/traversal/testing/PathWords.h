#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/internal/traversal/PathStateSource.h"

namespace engine::traversal::testing {

// A transport's path-state words as they change, from the one it had when watching began.
class PathWords {
 public:
  explicit PathWords(const PathStateSource& source) : source_(source), seen_{source.publicState()} {}

  // Waits up to the limit for the word, recording every word on the way.
  bool waitFor(const std::string& word, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto now = source_.publicState();
      if (seen_.back() != now) seen_.push_back(now);
      if (now == word) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  const PathStateSource& source_;
  std::vector<std::string> seen_;
};

}  // namespace engine::traversal::testing
