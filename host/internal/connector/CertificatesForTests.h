#pragma once

// Test support: a shop's issuing authority with two leaves, and a foreign authority
// with a leaf of its own, all for "shop.example", made once per test process by the
// Python oracle.

#include <string>

#include "host/internal/common/testing/Oracle.h"

namespace engine::testing {

struct TestCertificates {
  std::string caPem, foreignCaPem;
  std::string leafPem, leafKeyPem, leafSha256;
  std::string otherLeafPem, otherLeafKeyPem, otherLeafSha256;
  std::string foreignLeafPem, foreignLeafKeyPem, foreignLeafSha256;
};

inline const TestCertificates& testCertificates() {
  static const TestCertificates certificates = [] {
    const auto made = oracle({{"op", "certificates"}, {"host", "shop.example"}});
    auto text = [&](const char* key) { return made.at(key).get<std::string>(); };
    return TestCertificates{text("caPem"),           text("foreignCaPem"),     text("leafPem"),
                            text("leafKeyPem"),      text("leafSha256"),       text("otherLeafPem"),
                            text("otherLeafKeyPem"), text("otherLeafSha256"),  text("foreignLeafPem"),
                            text("foreignLeafKeyPem"), text("foreignLeafSha256")};
  }();
  return certificates;
}

}  // namespace engine::testing
