#pragma once

#include <string>

namespace engine {

// A transport that reports its progress as a path-state word ("local-udp-ready", ...).
class PathStateSource {
 public:
  virtual ~PathStateSource() = default;
  virtual std::string publicState() const = 0;
};

}  // namespace engine
