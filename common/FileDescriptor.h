#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace halcyra {

// Sole owner of one open descriptor; closes it when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }

  // Keeps errno as it was, so that a failure can still be reported after the cleanup.
  // close is not repeated on EINTR: on Linux the descriptor is gone either way.
  void reset() noexcept {
    if (descriptor_ < 0) return;
    const int saved = errno;
    ::close(std::exchange(descriptor_, -1));
    errno = saved;
  }

 private:
  int descriptor_ = -1;
};

// Repeats a system call for as long as a signal interrupts it.
template <typename Call>
auto retryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace halcyra
