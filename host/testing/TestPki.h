#pragma once

#include <string>
#include <vector>

#include "common/OpenSSLHandles.h"
#include "host/testing/TempDir.h"

namespace engine::testing {

// A shop CA with a leaf for the given names, and an unrelated CA with a leaf for the
// same names, made fresh by python3-cryptography; the shop CA also signs a second
// leaf for those names.
class TestPki {
 public:
  explicit TestPki(const std::vector<std::string>& names);

  std::string caPem() const { return dir_.file("ca.pem"); }
  std::string leafPem() const { return dir_.file("leaf.pem"); }
  std::string leafKey() const { return dir_.file("leaf.key"); }
  std::string otherLeafPem() const { return dir_.file("other-leaf.pem"); }
  std::string otherLeafKey() const { return dir_.file("other-leaf.key"); }
  std::string foreignCaPem() const { return dir_.file("foreign-ca.pem"); }
  std::string foreignLeafPem() const { return dir_.file("foreign-leaf.pem"); }
  std::string foreignLeafKey() const { return dir_.file("foreign-leaf.key"); }

  static std::string readFile(const std::string& path);
  static std::vector<halcyra::X509Handle> certificates(const std::string& pemPath);
  // Lower-case hex SHA-256 of the first certificate's DER bytes.
  static std::string sha256OfCertificate(const std::string& pemPath);

 private:
  TempDir dir_;
};

}  // namespace engine::testing
