#include "TovelCore/Pairing/PrivateFiles.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/Uuid.h"

namespace tovel::privatefiles {

using halcyra::FileDescriptor;
using halcyra::retryOnInterrupt;

namespace {
constexpr std::size_t readBufferSize = 8192;

// The rename of a writer can unlink the file between our open and its fstat; a name
// replaced without pause still ends, in a refusal.
constexpr int openAttemptsWhileReplaced = 64;

// Reads and writes that fail report the platform's own error.
[[noreturn]] void failWithPlatformError(const char* operation, std::string_view record, int error) {
  throw PlatformError(posixErrorDomain, error, nullptr,
                      std::string(operation) + " of " + std::string(record) + " failed: " + std::strerror(error));
}
}  // namespace

FileDescriptor openAt(int directory, std::string_view name, int flags, mode_t mode) {
  const std::string nameText(name);
  return FileDescriptor(retryOnInterrupt([&] { return ::openat(directory, nameText.c_str(), flags, mode); }));
}

void ensurePrivateDirectory(const std::filesystem::path& path) {
  struct stat status {};
  // lstat: a link of that name is present and then refused as not a directory.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) throw TovelError(TovelError::storageUnavailable);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw TovelError(TovelError::storageUnavailable);
    if (::lstat(path.c_str(), &status) != 0) throw TovelError(TovelError::storageUnavailable);
  }
  if (!isPrivateDirectory(status)) throw TovelError(TovelError::unsafeStorage);
}

FileDescriptor openPrivateDirectory(const std::filesystem::path& path) {
  FileDescriptor directory(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); }));
  if (!directory) {
    // A link or a file in place of the directory; anything else is a directory we cannot reach.
    if (errno == ENOTDIR || errno == ELOOP) throw TovelError(TovelError::unsafeStorage);
    throw TovelError(TovelError::storageUnavailable);
  }
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) throw TovelError(TovelError::storageUnavailable);
  if (!isPrivateDirectory(status)) throw TovelError(TovelError::unsafeStorage);
  return directory;
}

std::optional<halcyra::Bytes> readPrivateRecord(int directory, std::string_view name, std::size_t limit,
                                                std::string_view record) {
  FileDescriptor file;
  struct stat status {};
  for (int attempt = 1;; ++attempt) {
    file = openAt(directory, name, readFlags);
    if (!file) {
      if (errno == ENOENT) return std::nullopt;
      throw TovelError(TovelError::unsafeStorage);
    }
    if (::fstat(file.get(), &status) != 0) throw TovelError(TovelError::unsafeStorage);
    // No link left: replaced since the open, and the name now holds the new file. A
    // hard link planted beside ours still shows as two links and is refused below.
    if (status.st_nlink != 0 || attempt == openAttemptsWhileReplaced) break;
  }
  // Still no link: the writer is held up between unlinking the old file and pointing the
  // name at the new one. What we opened is the whole old record, which a reader may see.
  if (status.st_nlink == 0) status.st_nlink = 1;
  if (!isPrivateFile(status) || status.st_size > static_cast<off_t>(limit)) {
    throw TovelError(TovelError::unsafeStorage);
  }
  if (!clearNonBlocking(file.get())) throw TovelError(TovelError::storageUnavailable);

  halcyra::Bytes bytes;
  if (!readAtMost(file.get(), limit, bytes)) failWithPlatformError("reading", record, errno);
  // Grown since fstat: the same refusal as a file that was too large from the start.
  if (bytes.size() > limit) throw TovelError(TovelError::unsafeStorage);
  return bytes;
}

void replacePrivateRecord(int directory, std::string_view name, halcyra::ByteSpan bytes,
                          std::string_view temporaryPrefix, std::string_view record) {
  TemporaryFile temporary(directory, temporaryPrefix);
  if (!temporary) throw TovelError(TovelError::storageUnavailable);
  if (!writeAll(temporary.descriptor(), bytes)) failWithPlatformError("writing", record, errno);
  if (!synchronise(temporary.descriptor())) throw TovelError(TovelError::storageUnavailable);
  if (!temporary.renameTo(name)) throw TovelError(TovelError::storageUnavailable);
  // The new file is already in place when this fails; it may just not be durable yet.
  if (!synchronise(directory)) throw TovelError(TovelError::storageUnavailable);
}

void removeStaleTemporaries(int directory, std::string_view prefix) {
  // A descriptor of its own: reading entries moves the offset, which a dup would share.
  const int listing = retryOnInterrupt([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (listing < 0) return;
  DIR* const entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view entryName(entry->d_name);
    if (!entryName.starts_with(prefix)) continue;
    const auto identifier = entryName.substr(prefix.size());
    const auto parsed = halcyra::Uuid::parse(identifier);
    if (parsed && parsed->upperText() == identifier) stale.emplace_back(entryName);
  }
  ::closedir(entries);
  for (const auto& entryName : stale) ::unlinkat(directory, entryName.c_str(), 0);
}

ExclusiveLock::ExclusiveLock(int descriptor) : descriptor_(descriptor) {
  if (retryOnInterrupt([&] { return ::flock(descriptor_, LOCK_EX); }) != 0) {
    throw TovelError(TovelError::storageUnavailable);
  }
}

ExclusiveLock::~ExclusiveLock() { ::flock(descriptor_, LOCK_UN); }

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

TemporaryFile::TemporaryFile(int directory, std::string_view prefix, mode_t mode)
    : directory_(directory), name_(std::string(prefix) + halcyra::Uuid::random().upperText()) {
  file_ = openAt(directory_, name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
