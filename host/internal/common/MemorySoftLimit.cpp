#include "host/internal/common/MemorySoftLimit.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace engine::common {
namespace {

// Free memory below this is not worth a trim's walk through the arenas.
constexpr std::size_t worthTrimming = 1 << 20;
// glibc keeps up to 128 KiB free at the top of the heap, and raises that to 32 MiB as
// large blocks come and go; past the limit it keeps at most this.
constexpr int eagerTrimThreshold = 1 << 20;

}  // namespace

MemorySoftLimit& MemorySoftLimit::engine() {
  static MemorySoftLimit limit(engineLimit);
  return limit;
}

std::size_t MemorySoftLimit::residentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

MemorySoftLimit::Check MemorySoftLimit::enforce() {
  std::lock_guard lock(mutex_);
  Check check;
  check.residentBefore = residentBytes();
  check.residentAfter = check.residentBefore;
  if (check.residentBefore <= limit_) return check;
  if (!eager_) {
    // Fixing the threshold ends glibc's own tuning of it for the process, so it is
    // done only once memory has passed the limit.
    mallopt(M_TRIM_THRESHOLD, eagerTrimThreshold);
    eager_ = true;
  }
  if (mallinfo2().fordblks < worthTrimming) return check;
  malloc_trim(0);
  check.residentAfter = residentBytes();
  check.trimmed = true;
  return check;
}

}  // namespace engine::common
