#include "host/internal/common/ProcessAllocator.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/FileDescriptor.h"

namespace engine::common {
namespace {

class GlibcAllocator final : public Allocator {
 public:
  std::size_t anonymousResident() override { return anonymousResidentBytes(); }
  Usage usage() override {
    const struct mallinfo2 info = ::mallinfo2();
    return {info.arena + info.hblkhd, info.fordblks};
  }
  void trim() override { ::malloc_trim(0); }
};

struct StatmPages {
  std::size_t resident = 0;
  std::size_t shared = 0;  // backed by a file or shared memory
};

// One read of a fixed-size text that the kernel keeps counts for: no walk of the mappings,
// whatever their number (unlike smaps_rollup).
StatmPages readStatm() {
  // Without stdio, whose stream buffer would take the allocator's locks that this read stays clear of.
  const halcyra::FileDescriptor statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!statm) return {};
  char text[128];
  const ssize_t length = ::read(statm.get(), text, sizeof text);
  if (length <= 0) return {};
  // "size resident shared ...", in pages.
  const char* const end = text + length;
  const char* field = std::find(static_cast<const char*>(text), end, ' ');
  StatmPages pages;
  for (std::size_t* figure : {&pages.resident, &pages.shared}) {
    if (field == end) return {};
    const auto read = std::from_chars(field + 1, end, *figure);
    if (read.ec != std::errc{}) return {};
    field = read.ptr;
  }
  return pages;
}

std::size_t pageBytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

std::shared_ptr<Allocator> processAllocator() {
  static const auto allocator = std::make_shared<GlibcAllocator>();
  return allocator;
}

std::size_t residentBytes() { return readStatm().resident * pageBytes(); }

std::size_t anonymousResidentBytes() {
  const StatmPages pages = readStatm();
  return pages.resident > pages.shared ? (pages.resident - pages.shared) * pageBytes() : 0;
}

}  // namespace engine::common
