#pragma once

#include <cstddef>
#include <memory>

namespace engine::common {

// The process's memory, as a memory limit sees it: its anonymous resident size, cheap to
// read, and the allocator's own figures, which are not.
class Allocator {
 public:
  struct Usage {
    // Taken from the system: the extent of every heap and the blocks mapped one by one,
    // in use or free. Pages that a trim gave back from inside a heap still count: the
    // allocator cannot tell them apart.
    std::size_t held = 0;
    std::size_t free = 0;  // free in the heaps, whether its pages went back or not
    std::size_t inUse() const { return held - free; }
  };

  virtual ~Allocator() = default;
  // The kernel's count of the process's resident pages that no file backs: the heaps among
  // them, not the libraries or other mapped files. The allocator is not touched.
  virtual std::size_t anonymousResident() = 0;
  virtual Usage usage() = 0;
  // Gives free memory back to the system: the tops of the heaps and the whole pages
  // inside free blocks, which stay free blocks.
  virtual void trim() = 0;
};

// glibc's malloc. Reading its usage walks the free blocks of every arena, each arena
// locked meanwhile: a few microseconds for a few thousand free blocks, milliseconds for
// hundreds of thousands.
std::shared_ptr<Allocator> processAllocator();

// The process's resident size now, in bytes (0 when it cannot be read).
std::size_t residentBytes();
// Its resident pages that no file or shared memory backs, in bytes (0 when it cannot be read).
std::size_t anonymousResidentBytes();

}  // namespace engine::common
