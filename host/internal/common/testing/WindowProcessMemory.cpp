#include "host/internal/common/testing/WindowProcessMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/FileDescriptor.h"
#include "host/internal/common/ProcessAllocator.h"

namespace engine::common::testing {
namespace {

constexpr std::size_t mebibyte = 1 << 20;

std::size_t shortfall(std::size_t wanted, std::size_t have) { return wanted > have ? wanted - have : 0; }

std::unique_ptr<char[]> touched(std::size_t size) {
  auto block = std::make_unique_for_overwrite<char[]>(size);
  std::memset(block.get(), 1, size);
  return block;
}

}  // namespace

ResidentMapping::ResidentMapping(std::size_t bytes) : bytes_(bytes), mapping_(MAP_FAILED) {
  // A file's pages, as the libraries' are; in memory, so that no reclaim takes them.
  const halcyra::FileDescriptor file(::memfd_create("resident-mapping", MFD_CLOEXEC));
  if (file && ::ftruncate(file.get(), static_cast<off_t>(bytes)) == 0) {
    mapping_ = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  }
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  std::memset(mapping_, 1, bytes_);
}

ResidentMapping::~ResidentMapping() { ::munmap(mapping_, bytes_); }

// Read from the window's allocator (malloc_stats, malloc_info) and /proc while it sat
// idle, rounded up.
const WindowFigures softwareGlWindow{"GL in software", 248 * mebibyte, 90 * mebibyte, 124 * mebibyte, 117 * mebibyte, 1600};
const WindowFigures cairoWindow{"cairo", 140 * mebibyte, 15 * mebibyte, 15 * mebibyte, 9 * mebibyte, 900};

WindowProcessMemory::WindowProcessMemory(const WindowFigures& figures) {
  // In use first, from what is free where it fits, then the free blocks that are missing,
  // each kept apart by a small block after it.
  const std::size_t blockBytes = 64 * 1024;
  for (std::size_t missing = shortfall(figures.inUse, processAllocator()->usage().inUse()) / blockBytes; missing > 0;
       --missing) {
    inUse_.push_back(std::make_unique_for_overwrite<char[]>(blockBytes));
  }
  const std::size_t untouched = inUse_.size();
  const struct mallinfo2 blocks = ::mallinfo2();
  const std::size_t holes = std::max<std::size_t>(1, shortfall(figures.freeBlocks, blocks.ordblks + blocks.smblks));
  const std::size_t holeBytes = std::max<std::size_t>(1, shortfall(figures.held - figures.inUse, blocks.fordblks) / holes);
  std::vector<std::unique_ptr<char[]>> freed;
  for (std::size_t i = 0; i < holes; ++i) {
    freed.push_back(touched(holeBytes));
    inUse_.push_back(touched(64));
  }
  freed.clear();
  for (std::size_t i = 0; i < untouched && anonymousResidentBytes() < figures.anonymous; ++i) {
    std::memset(inUse_[i].get(), 1, blockBytes);
  }
  if (const std::size_t resident = residentBytes(); resident < figures.resident) rest_.emplace(figures.resident - resident);
}

}  // namespace engine::common::testing
