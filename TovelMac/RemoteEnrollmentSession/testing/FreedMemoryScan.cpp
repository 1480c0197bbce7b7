/*
 * Replaces the program's allocation operators so that each block is searched just before it is
 * freed. arm copies the texts into fixed storage and sets a flag, the delete operators pass
 * through release, which calls look, and disarm clears the flag and reads the count. The scan
 * itself allocates nothing, so it cannot call back into the operators it serves.
 */
#include "TovelMac/RemoteEnrollmentSession/testing/FreedMemoryScan.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tovel::testsupport::freedmemory {
namespace {

// Not terminated by a zero: a text may fill all 64 bytes, and size says how many count.
struct Needle {
  char text[64];
  std::size_t size;
};

std::atomic<bool> armed{false};
std::atomic<int> hits{0};
Needle needles[4];
std::size_t needleCount = 0;
thread_local int paused = 0;

void look(void* block) noexcept {
  // The acquire pairs with the release store in arm, so a thread that sees the flag also sees the
  // needles written before it.
  if (block == nullptr || !armed.load(std::memory_order_acquire) || paused > 0) return;
  // The allocator's usable size can exceed what was asked for, so the search also covers the spare
  // bytes at the end.
  const std::size_t size = malloc_usable_size(block);
  for (std::size_t i = 0; i < needleCount; ++i) {
    if (::memmem(block, size, needles[i].text, needles[i].size) != nullptr) {
      hits.fetch_add(1, std::memory_order_relaxed);
      // A block counts once, even when it holds several texts.
      return;
    }
  }
}

void* allocate(std::size_t size) {
  // malloc may return null for zero bytes, which would look like a failure here.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds the size up to a multiple of the alignment: 40 bytes at alignment 32 become 71 / 32 *
  // 32 = 64.
  void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  // Must come before the free, after which the block may no longer be read.
  look(block);
  std::free(block);
}

}  // namespace

void arm(const std::vector<std::string_view>& texts) {
  needleCount = 0;
  for (const auto text : texts) {
    // Aborts instead of cutting a text short, since a shortened list or text would quietly weaken
    // the test.
    if (needleCount == 4 || text.empty() || text.size() > sizeof needles[0].text) std::abort();
    std::memcpy(needles[needleCount].text, text.data(), text.size());
    needles[needleCount].size = text.size();
    ++needleCount;
  }
  hits = 0;
  armed.store(true, std::memory_order_release);
}

int disarm() {
  armed.store(false, std::memory_order_release);
  return hits.load();
}

// A counter and not a flag, so pauses may nest; it is per thread, so other threads are still
// scanned.
Pause::Pause() { ++paused; }
Pause::~Pause() { --paused; }

}  // namespace tovel::testsupport::freedmemory

using tovel::testsupport::freedmemory::allocate;
using tovel::testsupport::freedmemory::allocateAligned;
using tovel::testsupport::freedmemory::release;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
// Blocks from aligned_alloc are also given back with free, so aligned and plain deletes share one
// release. The sized forms ignore the size, as look asks the allocator.
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
