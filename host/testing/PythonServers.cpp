/*
 * Starts the Python fixtures as child processes and learns from a ready file which port each one
 * listens on. The constructors block until that file exists or the process ends; in the second
 * case the port is 0 and ready() is false.
 */
#include "host/testing/PythonServers.h"

#include <filesystem>

#include "host/testing/TestPki.h"

namespace engine::testing {

int waitForReadyFile(const std::string& path, ChildProcess& fixture) {
  if (!waitUntilReady(fixture, [&] { return std::filesystem::exists(path); })) return 0;
  return std::stoi(TestPki::readFile(path));
}

HttpsServer::HttpsServer(const std::string& address, int port, const std::string& certificate, const std::string& key,
                         const NetworkNamespace* ns) {
  std::vector<std::string> argv{"/usr/bin/python3", sourceDir() + "/host/testing/https_server.py", address,
                                std::to_string(port), certificate, key, dir_.file("ready")};
  // Within a namespace the command goes through `ip netns exec`, which execs in place, so process_
  // still stops the server itself.
  process_ = ChildProcess::start(ns != nullptr ? ns->command(argv) : argv, dir_.file("log"));
  port_ = waitForReadyFile(dir_.file("ready"), process_);
}

ConnectProxy::ConnectProxy() {
  process_ = ChildProcess::start({"/usr/bin/python3", sourceDir() + "/host/testing/connect_proxy.py", "0",
                                  dir_.file("connects"), dir_.file("ready")},
                                 dir_.file("log"));
  port_ = waitForReadyFile(dir_.file("ready"), process_);
}

std::string ConnectProxy::log() const {
  // Before the proxy has created its file, the log reads as empty.
  return std::filesystem::exists(dir_.file("connects")) ? TestPki::readFile(dir_.file("connects")) : std::string();
}

}  // namespace engine::testing
