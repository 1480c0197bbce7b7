/*
 * Has a Python script produce test certificates in a temporary directory and reads certificates
 * back through OpenSSL. The constructor waits for the script and records a test failure if it
 * fails.
 */
#include "host/testing/TestPki.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "common/Digest.h"
#include "host/testing/Netns.h"

namespace engine::testing {

TestPki::TestPki(const std::vector<std::string>& names) {
  std::vector<std::string> argv{"/usr/bin/python3", sourceDir() + "/host/testing/pki.py", dir_.path()};
  argv.insert(argv.end(), names.begin(), names.end());
  EXPECT_EQ(runProgram(argv), 0) << "pki.py failed";
}

// A file that cannot be opened reads as an empty string.
std::string TestPki::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<halcyra::X509Handle> TestPki::certificates(const std::string& pemPath) {
  const std::string pem = readFile(pemPath);
  // The BIO reads straight from `pem` without copying, so the string must outlive it.
  halcyra::BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<halcyra::X509Handle> out;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(certificate);
  return out;
}

std::string TestPki::sha256OfCertificate(const std::string& pemPath) {
  auto all = certificates(pemPath);
  if (all.empty()) return {};
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer, which is freed below after hashing. The
  // digest covers the DER form of the first certificate, not the PEM text.
  const int length = i2d_X509(all.front().get(), &der);
  std::string digest = halcyra::sha256LowerHex({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  return digest;
}

}  // namespace engine::testing
