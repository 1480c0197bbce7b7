#include "TovelCore/Pairing/PrivateFiles.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <unistd.h>

#include "common/Uuid.h"

namespace tovel::privatefiles {

using halcyra::FileDescriptor;
using halcyra::retryOnInterrupt;

namespace {
constexpr std::size_t readBufferSize = 8192;
}

FileDescriptor openAt(int directory, std::string_view name, int flags, mode_t mode) {
  const std::string nameText(name);
  return FileDescriptor(retryOnInterrupt([&] { return ::openat(directory, nameText.c_str(), flags, mode); }));
}

bool clearNonBlocking(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  return flags != -1 && ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

bool isPrivateDirectory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

bool isPrivateFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0 &&
         status.st_nlink == 1;
}

bool readAtMost(int descriptor, std::size_t limit, halcyra::Bytes& out) {
  out.clear();
  std::array<std::uint8_t, readBufferSize> buffer{};
  while (out.size() <= limit) {
    // Never more than one byte past the limit: that byte alone says "too large".
    const std::size_t wanted = std::min(buffer.size(), limit + 1 - out.size());
    const auto count = retryOnInterrupt([&] { return ::read(descriptor, buffer.data(), wanted); });
    if (count < 0) return false;
    if (count == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + count);
  }
  return true;
}

bool writeAll(int descriptor, halcyra::ByteSpan bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto count =
        retryOnInterrupt([&] { return ::write(descriptor, bytes.data() + written, bytes.size() - written); });
    if (count < 0) return false;
    if (count == 0) {
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

bool synchronise(int descriptor) { return retryOnInterrupt([&] { return ::fsync(descriptor); }) == 0; }

TemporaryFile::TemporaryFile(int directory, std::string_view prefix)
    : directory_(directory), name_(std::string(prefix) + halcyra::Uuid::random().upperText()) {
  file_ = openAt(directory_, name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Nothing of ours to remove when the exclusive create failed.
  ownsName_ = static_cast<bool>(file_);
}

TemporaryFile::~TemporaryFile() {
  file_.reset();
  if (ownsName_) {
    const int saved = errno;
    ::unlinkat(directory_, name_.c_str(), 0);
    errno = saved;
  }
}

bool TemporaryFile::renameTo(std::string_view target) {
  file_.reset();
  const std::string targetName(target);
  if (::renameat(directory_, name_.c_str(), directory_, targetName.c_str()) != 0) return false;
  ownsName_ = false;
  return true;
}

}  // namespace tovel::privatefiles
