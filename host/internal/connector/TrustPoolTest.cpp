/*
 * Checks the bundle parser through its public entry point, using generated test certificates. The
 * accepted bundles vary white space, line endings and the number of blocks. The refused ones are
 * mostly made from a good certificate by one small change, so that each reaches a particular check
 * of the parser.
 */
#include "host/internal/connector/TrustPool.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Base64.h"
#include "host/internal/connector/CertificatesForTests.h"

namespace engine::connector {
namespace {

using engine::testing::testCertificates;

common::Result<TrustPool> pool(const std::string& pem) { return trustPool(halcyra::asBytes(pem)); }

// The search goes on behind the inserted text, so a replacement may contain what it replaces.
// Turning "\n" into "\r\n" at position 64 resumes at 66 and does not find the same line break
// again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(TrustPool, AnEmptyBundleMeansThePlatformRoots) {
  const auto empty = pool("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->usesPlatformRoots());
  EXPECT_TRUE(empty->certificates().empty());
}

TEST(TrustPool, KeepsEveryCertificateOfTheBundleInOrder) {
  const auto& c = testCertificates();
  const auto result = pool(c.caPem + c.foreignCaPem);
  ASSERT_TRUE(result.ok());
  const auto certificates = result->certificates();
  ASSERT_EQ(certificates.size(), 2u);
  // Two equal certificates here would mean that one block was read twice.
  EXPECT_NE(X509_cmp(certificates[0].get(), certificates[1].get()), 0);
  // Equal subject and issuer names mark the first entry as a self-issued root.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificates[0].get()), X509_get_issuer_name(certificates[0].get())), 0);
}

TEST(TrustPool, AcceptsCertificateBlocksWithWhiteSpaceAroundThem) {
  const auto& c = testCertificates();
  // The last two variants change every line break to CRLF and put two spaces behind both marker
  // lines, which the parser allows after a marker.
  for (const std::string& pem : {c.caPem, "\n \t" + c.caPem + "\n\n", c.caPem + c.foreignCaPem,
                                 c.caPem + "\r\n" + c.foreignCaPem, replaced(c.caPem, "\n", "\r\n"),
                                 replaced(c.caPem, "-----\n", "-----  \n")}) {
    const auto result = pool(pem);
    ASSERT_TRUE(result.ok()) << pem;
    EXPECT_FALSE(result->usesPlatformRoots());
  }
}

TEST(TrustPool, RefusesAnythingButCertificates) {
  const auto& c = testCertificates();
  const auto body = c.caPem.substr(c.caPem.find('\n') + 1);
  std::string base64 = body.substr(0, body.find("-----END"));
  std::erase(base64, '\n');
  // One zero byte is added behind a complete certificate. The base64 stays valid and the X.509
  // parser succeeds, so only the comparison of its end position with the buffer's end can refuse
  // this bundle.
  auto der = *halcyra::base64Decode(base64);
  der.push_back(0);
  const std::string padded =
      "-----BEGIN CERTIFICATE-----\n" + halcyra::base64Encode(der) + "\n-----END CERTIFICATE-----\n";
  const struct {
    const char* why;
    std::string bundle;
  } cases[] = {
      {"white space only", " \n "},
      {"a trailing line that is not PEM", c.caPem + "trailing\n"},
      {"text before the block", "# shop CA\n" + c.caPem},
      {"a private key block", c.leafKeyPem},
      {"a private key after a certificate", c.caPem + c.leafKeyPem},
      {"another block type", replaced(c.caPem, "CERTIFICATE", "TRUSTED CERTIFICATE")},
      {"a certificate request block", replaced(c.caPem, "CERTIFICATE", "CERTIFICATE REQUEST")},
      {"a header line", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n" + body},
      {"no end line", c.caPem.substr(0, c.caPem.find("-----END"))},
      {"an end line of another type", replaced(c.caPem, "END CERTIFICATE", "END X509 CRL")},
      {"text after the end marker", replaced(c.caPem, "END CERTIFICATE-----", "END CERTIFICATE----- x")},
      {"broken base64", replaced(c.caPem, "\n-----END", "*\n-----END")},
      {"base64 that is no certificate", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n"},
      {"a certificate followed by more bytes", padded},
      {"an empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
      {"the begin line without a line break", "-----BEGIN CERTIFICATE-----"},
  };
  for (const auto& item : cases) {
    const auto result = pool(item.bundle);
    // The assertion stops the test at the first bundle wrongly accepted, before error() is asked
    // of a successful result. The label tells which case it was.
    ASSERT_FALSE(result.ok()) << item.why;
    EXPECT_EQ(result.error(), common::errors::invalidConfiguration) << item.why;
  }
}

}  // namespace
}  // namespace engine::connector
