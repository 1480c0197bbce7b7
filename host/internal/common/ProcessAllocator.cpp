#include "host/internal/common/ProcessAllocator.h"

#include <malloc.h>

namespace engine::common {
namespace {

class GlibcAllocator final : public Allocator {
 public:
  Usage usage() override {
    const struct mallinfo2 info = ::mallinfo2();
    return {info.uordblks + info.hblkhd, info.fordblks};
  }
  void trim() override { ::malloc_trim(0); }
};

}  // namespace

std::shared_ptr<Allocator> processAllocator() {
  static const auto allocator = std::make_shared<GlibcAllocator>();
  return allocator;
}

}  // namespace engine::common
