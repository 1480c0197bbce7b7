#pragma once

#include <utility>

namespace engine::common {

// Runs the function when the scope ends, however it ends.
template <typename F>
class AtExit {
 public:
  explicit AtExit(F run) : run_(std::move(run)) {}
  ~AtExit() { run_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F run_;
};

}  // namespace engine::common
