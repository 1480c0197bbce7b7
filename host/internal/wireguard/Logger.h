#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace engine::wireguard {

// Where a device reports what it does; formatting is skipped for a missing sink.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger() = default;
  Logger(Sink verbose, Sink error) : verbose_(std::move(verbose)), error_(std::move(error)) {}
  // The engine's devices log nothing.
  static Logger discard() { return {}; }

  bool verboseEnabled() const { return static_cast<bool>(verbose_); }
  bool errorEnabled() const { return static_cast<bool>(error_); }
  void verbose(std::string_view line) const {
    if (verbose_) verbose_(line);
  }
  void error(std::string_view line) const {
    if (error_) error_(line);
  }

 private:
  Sink verbose_;
  Sink error_;
};

}  // namespace engine::wireguard
