#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"

namespace tovel::testsupport {

// shop_console.py on ADDRESS:PORT of the current network namespace, presenting the
// given certificate; its links and redirects to "another host" lead to `otherOrigin`.
// Ended by its pid when it goes.
class ShopConsoleServer {
 public:
  ShopConsoleServer(const std::string& address, const std::string& certificate, const std::string& key,
                    const std::string& otherOrigin, int port = 443);

  bool ready() const { return ready_; }
  std::string origin() const {
    return "https://" + address_ + (port_ == 443 ? std::string() : ":" + std::to_string(port_));
  }

  // What reached the server, oldest first: {"connection": true} for each accepted
  // connection, {"path", "cookie"} for each request.
  std::vector<nlohmann::json> log() const;
  // Those since a mark taken earlier with mark().
  std::size_t mark() const { return log().size(); }
  std::vector<nlohmann::json> requestsSince(std::size_t mark) const;
  std::size_t connectionsSince(std::size_t mark) const;

  // The bytes /report.bin serves.
  static std::string report();
  // The bytes /second serves.
  static std::string secondPage() { return "<!DOCTYPE html><title>Second Page</title><p>second</p>"; }

 private:
  std::string address_;
  int port_;
  engine::testing::TempDir dir_;
  engine::testing::ChildProcess process_;
  bool ready_ = false;
};

}  // namespace tovel::testsupport
