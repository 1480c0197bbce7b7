#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/Bytes.h"
#include "common/FileDescriptor.h"

namespace tovel::privatefiles {

// The file tools of the stores that keep records in a private directory of this user:
// everything is opened relative to a directory descriptor and without following a
// symbolic link, so a link put in place of a file is never followed.

// O_NONBLOCK keeps a FIFO (or another special file) put in place of one of our files
// from blocking the open; the type check then refuses it.
inline constexpr int readFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

halcyra::FileDescriptor openAt(int directory, std::string_view name, int flags, mode_t mode = 0);

// Creates the last level of `path` with mode 0700 when it is missing and checks it
// without following a link. storageUnavailable when it cannot be examined or created,
// unsafeStorage when it is not a private directory of this user.
void ensurePrivateDirectory(const std::filesystem::path& path);

// Opens the directory without following a link and checks the opened directory, so
// every later operation relative to it stays inside a private directory of this user.
// unsafeStorage for a link, a file or a directory that is not private;
// storageUnavailable when it cannot be reached.
halcyra::FileDescriptor openPrivateDirectory(const std::filesystem::path& path);

// The bytes of one record file in an opened private directory; none when it has no
// file. unsafeStorage for a file that is not a private regular file of this user with
// one link and at most `limit` bytes (also when it grows past that while read); the
// platform's error, naming `record`, when a read fails. A file replaced by another
// process while it is opened yields the old bytes or the new ones, never an error.
std::optional<halcyra::Bytes> readPrivateRecord(int directory, std::string_view name, std::size_t limit,
                                                std::string_view record);

// Replaces one record file atomically and durably: a temporary file, fsync, rename,
// fsync of the directory. The platform's error, naming `record`, when the write
// fails; storageUnavailable otherwise. A failure leaves the old file and no temporary
// file, except a failed directory flush after the new file is in place.
void replacePrivateRecord(int directory, std::string_view name, halcyra::ByteSpan bytes,
                          std::string_view temporaryPrefix, std::string_view record);

// Removes the temporary files of `prefix` (the prefix and an upper-case UUID, exactly
// as TemporaryFile names them) that a writer killed before its rename left behind.
// Only for a caller that holds the lock every writer of the directory takes, so no
// temporary file it finds can still be in use. Best effort: an entry that cannot be
// removed stays.
void removeStaleTemporaries(int directory, std::string_view prefix);

// Holds an exclusive flock on a descriptor while it lives. flock rather than fcntl
// record locks: those belong to the process, so two stores of one process would not
// exclude each other, and closing any descriptor of the file would drop them.
// storageUnavailable when the lock cannot be taken.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(int descriptor);
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock();

 private:
  int descriptor_;
};

// Our files are opened non-blocking only until they are known to be regular files.
// False (errno set) when the flags cannot be changed.
bool clearNonBlocking(int descriptor);

// A directory of this process's real user that no group or other user may enter.
bool isPrivateDirectory(const struct stat& status);
// A regular file of this process's real user with one link and no group or other bits.
bool isPrivateFile(const struct stat& status);

// Reads until the end of the file or until limit + 1 bytes have arrived, whichever
// comes first, so a file that grows (or a FIFO) never fills memory. False (errno
// set) on a read error.
bool readAtMost(int descriptor, std::size_t limit, halcyra::Bytes& out);

// False (errno set) when a write fails; a write that makes no progress is EIO.
bool writeAll(int descriptor, halcyra::ByteSpan bytes);
// fsync, repeated on EINTR. False (errno set) on failure.
bool synchronise(int descriptor);

// The temporary file of one atomic replacement, created exclusively (an existing
// entry of that name, a link included, fails) with its final mode, 0600 unless told
// otherwise (less what the umask takes). Unless the rename moved it into place, it is
// closed and its own name removed however the write ends; the record's name is never
// touched here.
class TemporaryFile {
 public:
  // The name is the prefix followed by a fresh upper-case UUID. An empty descriptor
  // (errno set) when it cannot be created.
  TemporaryFile(int directory, std::string_view prefix, mode_t mode = 0600);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  explicit operator bool() const { return static_cast<bool>(file_); }
  int descriptor() const { return file_.get(); }
  const std::string& name() const { return name_; }

  // Closes the file and renames it over `target` in the same directory. False
  // (errno set) when the rename fails; the temporary name is then removed as usual.
  bool renameTo(std::string_view target);

 private:
  int directory_;
  std::string name_;
  halcyra::FileDescriptor file_;
  bool ownsName_ = false;
};

}  // namespace tovel::privatefiles
