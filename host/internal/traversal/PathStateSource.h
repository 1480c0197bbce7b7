#pragma once

#include <string>

namespace engine::traversal {

// A transport that reports its progress as a path-state word ("direct-path-ready", ...).
class PathStateSource {
 public:
  virtual ~PathStateSource() = default;
  virtual std::string publicState() const = 0;
};

}  // namespace engine::traversal
