/*
 * Runs the Python shop as a child process and talks to it through files in one temporary
 * directory. The constructor writes config.json, starts the process and waits on the ready file
 * for the port; after that setFaults() replaces faults.json, while events() and log() read back
 * what the directory holds.
 */
#include "host/testing/TestShop.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/testing/PythonServers.h"
#include "host/testing/TestPki.h"

namespace engine::testing {

namespace {

// Writes beside the target and renames over it, so a process opening the path meanwhile gets the
// old text or the new, not half of it.
void writeAtomically(const std::string& path, const std::string& text) {
  {
    // The inner scope closes and flushes the stream before the rename; otherwise the renamed file
    // could still lack its text.
    std::ofstream out(path + ".tmp");
    out << text;
  }
  std::filesystem::rename(path + ".tmp", path);
}

}  // namespace

TestShop::TestShop(const TestShopSettings& settings, const NetworkNamespace* ns) {
  nlohmann::json config{{"workdir", dir_.path()},
                              {"listen", {settings.address, settings.port}},
                              {"certificate", settings.certificate},
                              {"key", settings.key},
                              {"rootSeed", settings.rootSeedHex},
                              {"hostPrivateKey", settings.hostPrivateKeyBase64},
                              {"wireguard", {settings.wireguardAddress, settings.wireguardPort}},
                              {"identities", settings.identities}};
  if (!settings.onboardingAddress.empty()) {
    config["onboarding"] = {{"listen", {settings.onboardingAddress, settings.onboardingPort}},
                            {"certificate", settings.onboardingCertificate},
                            {"key", settings.onboardingKey},
                            {"siteID", settings.onboardingSiteID}};
  }
  if (!settings.enrollment.is_null()) config["enrollment"] = settings.enrollment;
  writeAtomically(dir_.file("config.json"), config.dump());
  const std::vector<std::string> argv{"/usr/bin/python3", sourceDir() + "/host/testing/shop/test_shop.py",
                                      dir_.file("config.json")};
  process_ = ChildProcess::start(ns != nullptr ? ns->command(argv) : argv, dir_.file("log"));
  port_ = waitForReadyFile(dir_.file("ready"), process_);
}

void TestShop::setFaults(const nlohmann::json& faults) const { writeAtomically(dir_.file("faults.json"), faults.dump()); }

std::vector<nlohmann::json> TestShop::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.file("events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that does not parse, such as one still being written, comes back
    // discarded and is skipped.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) out.push_back(std::move(event));
  }
  return out;
}

std::vector<nlohmann::json> TestShop::latestIntroduction() const {
  auto all = events();
  // Stays at the end when there is no start, giving an empty result; for start, a, start, b it
  // ends on the second start and gives start, b.
  auto start = all.end();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if ((*it)["event"] == "start") start = it;
  }
  return {start, all.end()};
}

std::string TestShop::log() const {
  return std::filesystem::exists(dir_.file("log")) ? TestPki::readFile(dir_.file("log")) : std::string();
}

}  // namespace engine::testing
