/*
 * Defines fsync, renameat, flock and fstat under their C names, so that calls bound to this
 * executable arrive here first. Each compares the process-wide atomic `injected` with the faults
 * it can produce, then fails, alters the result or hands over to the next definition.
 * InjectedFileFault sets that value and its destructor resets it to none, so one fault is active
 * at a time and nested objects do not restore an outer one.
 */
#include "TovelCore/testing/InjectedFileFaults.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tovel::testsupport::FileFault;

std::atomic<FileFault> injected{FileFault::none};

// Goes through the fstat below, which leaves st_mode alone, so an injected fault cannot change
// this answer. A failing fstat counts as not a directory.
bool isDirectory(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
}

template <typename Function>
Function* nextDefinition(const char* name) {
  // RTLD_NEXT skips this executable's own definition; finding that one again would recurse without
  // end.
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

int failWith(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" int fsync(int descriptor) {
  const FileFault fault = injected.load();
  if ((fault == FileFault::fileSync && !isDirectory(descriptor)) ||
      (fault == FileFault::directorySync && isDirectory(descriptor))) {
    return failWith(EIO);
  }
  // Once SIGCONT resumes the process, the call goes on to the real fsync.
  if (fault == FileFault::stalledFileSync && !isDirectory(descriptor)) ::raise(SIGSTOP);
  static auto* const real = nextDefinition<int(int)>("fsync");
  return real(descriptor);
}

extern "C" int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) noexcept {
  if (injected.load() == FileFault::rename) return failWith(EIO);
  static auto* const real = nextDefinition<int(int, const char*, int, const char*)>("renameat");
  return real(fromDirectory, from, toDirectory, to);
}

extern "C" int flock(int descriptor, int operation) noexcept {
  // Tests the bit, so LOCK_EX | LOCK_NB fails too, while LOCK_SH and LOCK_UN pass through.
  if (injected.load() == FileFault::lock && (operation & LOCK_EX) != 0) return failWith(ENOLCK);
  static auto* const real = nextDefinition<int(int, int)>("flock");
  return real(descriptor, operation);
}

extern "C" int fstat(int descriptor, struct stat* status) noexcept {
  static auto* const real = nextDefinition<int(int, struct stat*)>("fstat");
  const int result = real(descriptor, status);
  if (result == 0 && S_ISREG(status->st_mode)) {
    if (injected.load() == FileFault::understatedSize) status->st_size = 0;
    if (injected.load() == FileFault::unlinkedFile) status->st_nlink = 0;
  }
  return result;
}

namespace tovel::testsupport {

InjectedFileFault::InjectedFileFault(FileFault fault) { injected = fault; }
InjectedFileFault::~InjectedFileFault() { injected = FileFault::none; }

const char* faultName(FileFault fault) {
  switch (fault) {
    case FileFault::none: return "none";
    case FileFault::fileSync: return "file sync";
    case FileFault::directorySync: return "directory sync";
    case FileFault::rename: return "rename";
    case FileFault::lock: return "lock";
    case FileFault::understatedSize: return "understated size";
    case FileFault::stalledFileSync: return "stalled file sync";
    case FileFault::unlinkedFile: return "unlinked file";
  }
  return "?";
}

}  // namespace tovel::testsupport
