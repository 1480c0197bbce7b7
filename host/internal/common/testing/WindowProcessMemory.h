#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace engine::common::testing {

// Memory that the process maps for itself from a file of its own, resident and outside
// any allocator: it stands in for the pages of libraries and of other mapped files.
class ResidentMapping {
 public:
  explicit ResidentMapping(std::size_t bytes);
  ~ResidentMapping();
  ResidentMapping(const ResidentMapping&) = delete;
  ResidentMapping& operator=(const ResidentMapping&) = delete;

 private:
  std::size_t bytes_;
  void* mapping_;
};

// The window's process as measured under Xvfb.
struct WindowFigures {
  const char* renderer;
  std::size_t resident;    // most of it libraries and mappings that no allocator can give back
  std::size_t anonymous;   // of it, pages that no file backs: some of the heap was never touched
  std::size_t held;        // from the system by the allocator, in use or free
  std::size_t inUse;
  std::size_t freeBlocks;  // in the allocator's arenas, which a walk of its figures visits
};
// GTK drawing with GL in software (llvmpipe) and with its cairo renderer.
extern const WindowFigures softwareGlWindow;
extern const WindowFigures cairoWindow;

// Makes the calling process look, in memory, as the window's does: the heap is topped up
// to the figures with blocks in use and free blocks between them, which neither join
// another nor the heap's top, and a mapping of its own stands in for the rest of the
// resident size. Blocks in use are touched only until the anonymous resident size is
// reached. What the process already has counts towards the figures.
class WindowProcessMemory {
 public:
  explicit WindowProcessMemory(const WindowFigures& figures = softwareGlWindow);
  WindowProcessMemory(const WindowProcessMemory&) = delete;
  WindowProcessMemory& operator=(const WindowProcessMemory&) = delete;

 private:
  std::vector<std::unique_ptr<char[]>> inUse_;
  std::optional<ResidentMapping> rest_;
};

}  // namespace engine::common::testing
