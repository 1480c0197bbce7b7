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
  std::size_t resident() override { return residentBytes(); }
  Usage usage() override {
    const struct mallinfo2 info = ::mallinfo2();
    return {info.arena + info.hblkhd, info.fordblks};
  }
  void trim() override { ::malloc_trim(0); }
};

}  // namespace

std::shared_ptr<Allocator> processAllocator() {
  static const auto allocator = std::make_shared<GlibcAllocator>();
  return allocator;
}

std::size_t residentBytes() {
  // Without stdio, whose stream buffer would take the allocator's locks that this read stays clear of.
  const halcyra::FileDescriptor statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!statm) return 0;
  char text[128];
  const ssize_t length = ::read(statm.get(), text, sizeof text);
  if (length <= 0) return 0;
  // "size resident shared ...", in pages.
  const char* const end = text + length;
  const char* const field = std::find(static_cast<const char*>(text), end, ' ');
  std::size_t pages = 0;
  if (field == end || std::from_chars(field + 1, end, pages).ec != std::errc{}) return 0;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace engine::common
