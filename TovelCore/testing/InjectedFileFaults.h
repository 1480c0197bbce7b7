#pragma once

// Failures of the platform that a test cannot provoke on a healthy file system (and
// not through permissions, since CI runs as root). Linking this file into a test
// executable replaces fsync, renameat, flock and fstat for that executable by
// versions that fail on demand and otherwise pass through.

namespace tovel::testsupport {

enum class FileFault {
  none,
  fileSync,       // fsync of anything but a directory: EIO
  directorySync,  // fsync of a directory: EIO
  rename,         // renameat: EIO
  lock,           // an exclusive flock: ENOLCK
  understatedSize,  // fstat of a regular file says it is empty, as if it grew afterwards
  stalledFileSync,  // fsync of anything but a directory stops the process (SIGSTOP), mid-write
  unlinkedFile,     // fstat of a regular file says it has no link, as if a rename had just replaced it
};

// Injects one fault while it lives.
class InjectedFileFault {
 public:
  explicit InjectedFileFault(FileFault fault);
  InjectedFileFault(const InjectedFileFault&) = delete;
  InjectedFileFault& operator=(const InjectedFileFault&) = delete;
  ~InjectedFileFault();
};

const char* faultName(FileFault fault);

}  // namespace tovel::testsupport
