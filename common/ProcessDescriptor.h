#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/FileDescriptor.h"

namespace halcyra {

// A descriptor of the process that has this pid now; it names no other once the pid is
// reused. Glibc 2.36 declares its wrapper without C linkage; the system call serves.
inline FileDescriptor openProcessDescriptor(pid_t pid) {
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Signals the process a descriptor names, never another one that took its pid. False
// when the signal was not sent: EPERM for a process of another user, ESRCH once it has
// ended.
inline bool signalProcess(const FileDescriptor& process, int signal) {
  return ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) == 0;
}

}  // namespace halcyra
