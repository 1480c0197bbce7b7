#pragma once

#include <optional>
#include <string>

#include "host/internal/wireguard/testing/GoPeerTunnel.h"
#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"

namespace engine::wireguard::testing {

// Our device of a started GoPeerTunnel moved into a process of its own (the program
// testing/DeviceProcess.cpp builds), on the same key, port and inner address, so that it
// can be stopped and continued as the system would.
class ProcessDevice {
 public:
  // Closes the tunnel's own device; none, with a test failure recorded, when the process
  // did not come up.
  static std::unique_ptr<ProcessDevice> start(GoPeerTunnel& tunnel, const std::string& program);

  pid_t pid() const { return process_.pid(); }
  bool stop() const;      // SIGSTOP
  bool resume() const;    // SIGCONT
  // The process's resident size in KiB and its open descriptors, from /proc.
  long residentKiB() const;
  long descriptors() const;
  // What the process printed: "ready", then the device's errors and handshake messages.
  std::string log() const;
  // A line per thread: its id, name, state and where it waits in the kernel; or how the
  // process ended.
  std::string threads();

 private:
  ProcessDevice() = default;
  engine::testing::TempDir dir_;
  engine::testing::ChildProcess process_;
};

}  // namespace engine::wireguard::testing
