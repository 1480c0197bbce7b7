#pragma once

#include <string>

#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"

namespace engine::testing {

// https_server.py on an address of loopback, or of a namespace when one is given.
class HttpsServer {
 public:
  HttpsServer(const std::string& address, int port, const std::string& certificate, const std::string& key,
              const NetworkNamespace* ns = nullptr);

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

// connect_proxy.py on 127.0.0.1; log() lists the CONNECT targets it has seen.
class ConnectProxy {
 public:
  ConnectProxy();

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

// Waits for the file a fixture writes once it listens; its content is the port it
// listens on, 0 when the fixture ended without writing it.
int waitForReadyFile(const std::string& path, ChildProcess& fixture);

}  // namespace engine::testing
