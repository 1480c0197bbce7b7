#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace engine::common::testing {

// The process's resident size now, in bytes (0 when it cannot be read).
std::size_t residentBytes();

// Makes the calling process look as the window's does while a remote setup runs:
// resident at 220 MiB, most of it libraries and mappings that no allocator can give
// back (here one mapping of its own stands in for them), with 20 MiB of the heap in use
// and about 2000 free blocks between (as many as the window's heap holds).
class WindowProcessMemory {
 public:
  static constexpr std::size_t residentTarget = 220u << 20;

  WindowProcessMemory();
  ~WindowProcessMemory();
  WindowProcessMemory(const WindowProcessMemory&) = delete;
  WindowProcessMemory& operator=(const WindowProcessMemory&) = delete;

 private:
  std::vector<std::unique_ptr<char[]>> inUse_;
  std::size_t mappedBytes_ = 0;
  void* mapping_ = nullptr;
};

}  // namespace engine::common::testing
