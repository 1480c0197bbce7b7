#include "host/internal/common/testing/WindowProcessMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace engine::common::testing {
namespace {

constexpr std::size_t blockBytes = 10 * 1024;
constexpr std::size_t holeBytes = 2 * 1024;
constexpr std::size_t heapInUse = 20u << 20;

}  // namespace

std::size_t residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

WindowProcessMemory::WindowProcessMemory() {
  // A free block after each one in use, which neither joins another nor the heap's top.
  std::vector<std::unique_ptr<char[]>> holes;
  while (inUse_.size() * blockBytes < heapInUse) {
    inUse_.emplace_back(new char[blockBytes]);
    std::memset(inUse_.back().get(), 1, blockBytes);
    holes.emplace_back(new char[holeBytes]);
    std::memset(holes.back().get(), 1, holeBytes);
  }
  const std::size_t resident = residentBytes();
  if (resident >= residentTarget) return;
  mappedBytes_ = residentTarget - resident;
  void* mapping = ::mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  mapping_ = mapping;
  std::memset(mapping_, 1, mappedBytes_);
}

WindowProcessMemory::~WindowProcessMemory() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappedBytes_);
}

}  // namespace engine::common::testing
