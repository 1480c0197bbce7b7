/*
 * Walks down from the root to one directory, checks its owner and mode, and keeps the open
 * descriptor in the object. Reading and replacing then name files relative to that descriptor, so
 * the path is not looked up again after the checks. A refused open returns a text that starts with
 * the path, while read answers with none and replace with false.
 */
#include "TovelTunnelProvider/Activation/SystemDirectory.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TovelCore/Pairing/PrivateFiles.h"

namespace tovel::provider {
namespace {

namespace fs = std::filesystem;
using halcyra::FileDescriptor;

// A pid or a small JSON record, never more.
constexpr std::size_t largestFile = 4096;

FileDescriptor openDirectoryAt(int parent, const std::string& name, int flags) {
  return FileDescriptor(halcyra::retryOnInterrupt(
      [&] { return ::openat(parent, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

}  // namespace

std::variant<SystemDirectory, std::string> SystemDirectory::open(const fs::path& path, bool create) {
  const auto refused = [&](const std::string& why) { return path.string() + ": " + why; };
  if (!path.is_absolute()) return refused("not an absolute path");
  // Each level opened from the one before it: a link anywhere on the way ends the walk.
  FileDescriptor level(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!level) return refused(std::strerror(errno));
  const auto parts = path.relative_path();
  for (auto part = parts.begin(); part != parts.end(); ++part) {
    const std::string name = part->string();
    if (name.empty()) continue;
    if (name == "." || name == "..") return refused("not a plain path");
    const bool last = std::next(part) == parts.end();
    // The levels on the way are passed through with O_PATH, which needs no read permission on
    // them. The last is opened O_RDONLY because replace syncs it, and fsync rejects an O_PATH
    // descriptor.
    auto next = openDirectoryAt(level.get(), name, last ? O_RDONLY : O_PATH);
    if (!next && errno == ENOENT && last && create) {
      // EEXIST means another process made the name since the failed open. That is accepted,
      // because the second open and the checks below judge whatever is there now.
      if (::mkdirat(level.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return refused(std::strerror(errno));
      next = openDirectoryAt(level.get(), name, O_RDONLY);
    }
    if (!next) {
      // O_NOFOLLOW on a link: ELOOP, or ENOTDIR with O_DIRECTORY.
      if (errno == ELOOP || errno == ENOTDIR) return refused("a symbolic link or a file on the way");
      return refused(std::strerror(errno));
    }
    level = std::move(next);
  }
  struct stat status {};
  if (::fstat(level.get(), &status) != 0) return refused(std::strerror(errno));
  if (status.st_uid != 0) return refused("not owned by root");
  // 022 covers the write bits of group and others: 0755 leaves 0 and passes, 0775 leaves 020 and
  // is refused.
  if ((status.st_mode & 022) != 0) return refused("writable by group or others");
  return SystemDirectory(std::move(level));
}

std::optional<std::string> SystemDirectory::read(std::string_view name) const {
  auto file = privatefiles::openAt(directory_.get(), name, privatefiles::readFlags);
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  halcyra::Bytes bytes;
  if (!privatefiles::readAtMost(file.get(), largestFile, bytes) || bytes.size() > largestFile) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

bool SystemDirectory::replace(std::string_view name, std::string_view text, mode_t mode) const {
  privatefiles::TemporaryFile temporary(directory_.get(), "." + std::string(name) + ".", mode);
  if (!temporary) return false;
  // The umask may have taken bits the file is meant to have; it never had more.
  struct stat status {};
  // With a umask of 077, a file wanted as 0644 starts as 0600 and fchmod brings it back to 0644.
  if (::fstat(temporary.descriptor(), &status) != 0 ||
      ((status.st_mode & 07777) != mode && ::fchmod(temporary.descriptor(), mode) != 0)) {
    return false;
  }
  // The order matters: the text reaches the disk before the rename, so a crash cannot leave the
  // name on a half-written file, and the directory is synced last to make the rename itself last.
  return privatefiles::writeAll(temporary.descriptor(), halcyra::asBytes(text)) &&
         privatefiles::synchronise(temporary.descriptor()) && temporary.renameTo(name) &&
         privatefiles::synchronise(directory_.get());
}

}  // namespace tovel::provider
