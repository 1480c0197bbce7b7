/*
 * Searches each block given to free for an armed text, counts the blocks that still hold it, and
 * then passes the block on to glibc's own release.
 */
#include "TovelApp/ShopView/testing/ReleasedHeapScan.h"
#include "common/SanitizerBuild.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>

extern "C" void __libc_free(void* block);

namespace tovel::testsupport::releasedheap {
namespace {

std::atomic<bool> armed{false};
std::atomic<int> hits{0};
char needle[64];
std::size_t needleSize = 0;

}  // namespace

void look(void* block) noexcept {
  if (block == nullptr || !armed.load(std::memory_order_acquire)) return;
  if (::memmem(block, malloc_usable_size(block), needle, needleSize) != nullptr) {
    hits.fetch_add(1, std::memory_order_relaxed);
  }
}

bool available() {
#if defined(HALCYRA_ADDRESS_SANITIZER)
  return false;
#else
  return true;
#endif
}

void arm(std::string_view text) {
  // An empty needle would match in every block, so it aborts here, as does a text longer than the
  // buffer.
  if (text.empty() || text.size() > sizeof needle) std::abort();
  ::memcpy(needle, text.data(), text.size());
  needleSize = text.size();
  hits = 0;
  // Raised last, so a thread that sees the flag also sees the finished needle and its size.
  armed.store(true, std::memory_order_release);
}

int disarm() {
  armed.store(false, std::memory_order_release);
  return hits.load();
}

}  // namespace tovel::testsupport::releasedheap

#if !defined(HALCYRA_ADDRESS_SANITIZER)
extern "C" void free(void* block) noexcept {
  tovel::testsupport::releasedheap::look(block);
  __libc_free(block);
}
#endif
