/*
 * Runs the Python console as a child process and learns what reached it from a log file in a
 * temporary directory. Every query reads that file again, and a mark is simply the number of
 * entries at that moment.
 */
#include "TovelMac/testing/ShopConsoleServer.h"

#include "TovelMac/testing/JsonLines.h"
#include "host/testing/PythonServers.h"

namespace tovel::testsupport {

ShopConsoleServer::ShopConsoleServer(const std::string& address, const std::string& certificate,
                                     const std::string& key, const std::string& otherOrigin, int port)
    : address_(address), port_(port) {
  process_ = engine::testing::ChildProcess::start(
      {"/usr/bin/python3", engine::testing::sourceDir() + "/TovelMac/testing/shop_console.py", address, std::to_string(port),
       certificate, key, dir_.file("log.jsonl"), dir_.file("ready"), otherOrigin},
      dir_.file("stderr"));
  // True only when the value from the ready file equals the requested port.
  ready_ = engine::testing::waitForReadyFile(dir_.file("ready"), process_) == port;
}

std::vector<nlohmann::json> ShopConsoleServer::log() const { return readJsonLines(dir_.file("log.jsonl")); }

std::vector<nlohmann::json> ShopConsoleServer::requestsSince(std::size_t mark) const {
  const auto entries = log();
  std::vector<nlohmann::json> requests;
  // The mark counts entries of both kinds, so filtering comes after indexing: mark 2 skips one
  // connection and its request.
  for (std::size_t i = mark; i < entries.size(); ++i) {
    if (entries[i].contains("path")) requests.push_back(entries[i]);
  }
  return requests;
}

std::size_t ShopConsoleServer::connectionsSince(std::size_t mark) const {
  const auto entries = log();
  std::size_t count = 0;
  for (std::size_t i = mark; i < entries.size(); ++i) count += entries[i].contains("connection") ? 1 : 0;
  return count;
}

std::string ShopConsoleServer::report() {
  std::string text;
  // 200 lines of 20 bytes, 4000 in all.
  for (int i = 0; i < 200; ++i) text += "halcyra report line\n";
  return text;
}

}  // namespace tovel::testsupport
