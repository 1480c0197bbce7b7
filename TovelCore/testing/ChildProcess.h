#pragma once

#include <functional>

#include <sys/types.h>

namespace tovel::testsupport {

// A forked child that runs one function and leaves with its result, never returning
// into the test framework. A child still running when its owner goes is killed by
// its pid and reaped, so that no test leaves a process behind.
class ChildProcess {
 public:
  // An exception that escapes the body ends the child with exceptionExit.
  static constexpr int exceptionExit = 125;

  explicit ChildProcess(const std::function<int()>& body);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Waits for the end: the exit code, or 128 plus the signal that ended the child.
  int wait();

 private:
  pid_t pid_ = -1;
};

}  // namespace tovel::testsupport
