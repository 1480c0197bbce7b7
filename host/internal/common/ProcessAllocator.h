#pragma once

#include <cstddef>
#include <memory>

namespace engine::common {

// The process's allocator, as a memory limit sees it.
class Allocator {
 public:
  struct Usage {
    std::size_t inUse = 0;  // handed out, from the heaps or mapped block by block
    std::size_t free = 0;   // held free in the heaps, whether its pages went back or not
  };

  virtual ~Allocator() = default;
  virtual Usage usage() = 0;
  // Gives free memory back to the system: the tops of the heaps and the whole pages
  // inside free blocks, which stay free blocks.
  virtual void trim() = 0;
};

// glibc's malloc. Reading its usage walks the free blocks of every arena, each arena
// locked meanwhile: cheap while the heaps hold a few thousand free blocks, not free.
std::shared_ptr<Allocator> processAllocator();

}  // namespace engine::common
