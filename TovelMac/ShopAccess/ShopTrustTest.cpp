/*
 * Checks the trust decision against real certificates from one test PKI shared by the cases.
 * setupWith builds a setup that pins that PKI's first leaf, chainOf turns a PEM file into the DER
 * chain a handshake would present, and the cases vary issuer text, origin, host, chain and system
 * roots. Evaluations are judged by the returned answer and by the stored observation, since
 * several failures give the same false. The last cases cover concurrent use and the delegate in
 * front of the trust.
 */
#include "TovelMac/ShopAccess/ShopTrust.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/testing/TestShop.h"
#include "TovelMac/ShopAccess/ShopSessionDelegate.h"
#include "common/Digest.h"
#include "host/testing/ScopedEnv.h"
#include "host/testing/TempDir.h"
#include "host/testing/TestPki.h"

namespace tovel {
namespace {

using engine::testing::ScopedEnv;
using engine::testing::TempDir;
using engine::testing::TestPki;

constexpr const char* shopHost = "shop.halcyra.test";

// One private CA per run, with leaves for the shop's name and two private addresses.
const TestPki& pki() {
  // A function-local static, made on first use: the pins and the chains must come from the same
  // generated certificates or no digest would match.
  static const TestPki instance({shopHost, "10.20.0.1", "fd00::1"});
  return instance;
}

ShopPeerChain chainOf(const std::string& pemPath) {
  ShopPeerChain chain;
  for (const auto& certificate : TestPki::certificates(pemPath)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    chain.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  return chain;
}

ShopBootstrap setupWith(const std::string& issuerPem, const std::string& origin = "https://shop.halcyra.test",
                        const std::string& destination = "10.20.0.1") {
  auto setup = testsupport::TestShop().bootstrap();
  setup.httpsOrigin = origin;
  setup.destination = destination;
  setup.issuerCA = halcyra::toBytes(issuerPem);
  // The digest has to follow the issuer bytes, since a setup in which the two disagree is refused
  // by the constructor.
  setup.issuerSHA256 = halcyra::sha256LowerHex(setup.issuerCA);
  // The pin is the first leaf in every setup made here, so presenting the other leaf gives a
  // mismatch without changing the setup.
  setup.leafSHA256 = TestPki::sha256OfCertificate(pki().leafPem());
  return setup;
}

std::string caText() { return TestPki::readFile(pki().caPem()); }

std::string repeated(const std::string& block, int count, const std::string& separator) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? separator : "") + block;
  return out;
}

TEST(ShopTrust, IssuerTextIsNothingButUpToEightCertificateBlocks) {
  const std::string block = caText();  // one block with its final line break
  std::string badBody = block;
  // The begin marker and its line break take indexes 0 to 27, so 40 falls in the base64 body, and
  // '*' is outside that alphabet.
  badBody[40] = '*';
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> certificates;  // none: invalidConfiguration
  } cases[] = {
      {"no issuer text", "", 0},
      {"only white space", " \n\t\r\n", 0},
      {"one block", block, 1},
      {"eight blocks", repeated(block, 8, ""), 8},
      {"blank lines and white space around and between", "\n  " + repeated(block, 3, "\n\n") + "\u00a0\n", 3},
      {"nine blocks", repeated(block, 9, ""), std::nullopt},
      {"a comment before", "# shop CA\n" + block, std::nullopt},
      {"text between", block + "junk\n" + block, std::nullopt},
      {"text after", block + "trailer", std::nullopt},
      {"a bad base64 body", badBody, std::nullopt},
      {"base64 that is no certificate", "-----BEGIN CERTIFICATE-----\nMIIBtest\n-----END CERTIFICATE-----\n", std::nullopt},
      {"no end marker", block.substr(0, block.find("-----END")), std::nullopt},
      {"end marker overlapping the begin marker", "-----BEGIN CERTIFICATE-----END CERTIFICATE-----\n", std::nullopt},
  };
  // The non-breaking space in the fifth case is two bytes of UTF-8, which a byte-wise ASCII trim
  // would leave behind as junk.
  for (const auto& testCase : cases) {
    const auto text = halcyra::toBytes(testCase.text);
    // Asks whether a count is given, not whether it is above zero: the two blank texts expect 0
    // certificates and no exception.
    if (testCase.certificates) {
      EXPECT_EQ(parseIssuerCertificates(text).size(), *testCase.certificates) << testCase.name;
      continue;
    }
    try {
      parseIssuerCertificates(text);
      ADD_FAILURE() << testCase.name;
    } catch (const TovelError& error) {
      EXPECT_EQ(error.errorCase(), TovelError::invalidConfiguration) << testCase.name;
    }
  }
  // A setup carries its anchors through the same rules.
  EXPECT_EQ(ShopTrust(setupWith(repeated(block, 8, "\n"))).certificates().size(), 8u);
  EXPECT_THROW(ShopTrust(setupWith(repeated(block, 9, "\n"))), TovelError);
}

TEST(ShopTrust, ASetupThatFailsItsOwnRulesIsRefusedAsItIs) {
  auto setup = setupWith(caText());
  // Has the length of a digest but is not that of the issuer text, so validation throws before the
  // anchors are parsed.
  setup.issuerSHA256 = std::string(64, '0');
  EXPECT_THROW(ShopTrust trust(setup), TovelError);
}

TEST(ShopTrust, AFreshTrustHasReachedNothingAndWritesNoObservedDigest) {
  const ShopTrust trust(setupWith(caText()));
  const auto observation = trust.observation();
  EXPECT_EQ(observation.stage, ShopTLSStage::notReached);
  EXPECT_EQ(observation.expectedIssuerSHA256, trust.setup().issuerSHA256);
  EXPECT_EQ(observation.expectedLeafSHA256, trust.setup().leafSHA256);
  // No digest has been seen yet, so the key is left out of the JSON altogether rather than written
  // as null.
  EXPECT_FALSE(observation.toJson().contains("observedLeafSHA256"));
}

TEST(ShopTrust, EveryStageOnRealCertificates) {
  const auto leafDigest = TestPki::sha256OfCertificate(pki().leafPem());
  const auto otherDigest = TestPki::sha256OfCertificate(pki().otherLeafPem());
  struct Case {
    const char* name;
    ShopBootstrap setup;
    std::string chainPem;
    std::string host;
    ShopTLSStage stage;
    std::optional<std::string> observed;
  } cases[] = {
      {"the pinned leaf", setupWith(caText()), pki().leafPem(), shopHost, ShopTLSStage::verified, leafDigest},
      {"the host in other letter case", setupWith(caText()), pki().leafPem(), "SHOP.Halcyra.Test", ShopTLSStage::verified,
       leafDigest},
      {"an IPv4 origin", setupWith(caText(), "https://10.20.0.1"), pki().leafPem(), "10.20.0.1", ShopTLSStage::verified,
       leafDigest},
      {"an IPv6 origin without its brackets", setupWith(caText(), "https://[fd00::1]", "fd00::1"), pki().leafPem(),
       "fd00::1", ShopTLSStage::verified, leafDigest},
      {"another leaf of the same CA", setupWith(caText()), pki().otherLeafPem(), shopHost, ShopTLSStage::leafMismatch,
       otherDigest},
      {"a foreign CA", setupWith(caText()), pki().foreignLeafPem(), shopHost, ShopTLSStage::chainRejected, std::nullopt},
      {"a name not in the certificate", setupWith(caText(), "https://elsewhere.halcyra.test"), pki().leafPem(),
       "elsewhere.halcyra.test", ShopTLSStage::chainRejected, std::nullopt},
      {"a challenge for another host", setupWith(caText()), pki().leafPem(), "other.halcyra.test",
       ShopTLSStage::unexpectedHost, std::nullopt},
  };
  // A name missing from the certificate and a wrong challenge host end differently:
  // "elsewhere.halcyra.test" is both origin and host, so it passes the host comparison and fails
  // in OpenSSL's name check, while "other.halcyra.test" stops at the comparison as unexpectedHost.
  for (const auto& testCase : cases) {
    ShopTrust trust(testCase.setup);
    EXPECT_EQ(trust.evaluate(chainOf(testCase.chainPem), testCase.host), testCase.stage == ShopTLSStage::verified)
        << testCase.name;
    const auto observation = trust.observation();
    EXPECT_EQ(observation.stage, testCase.stage) << testCase.name;
    // Only a chain that verified carries a digest, so verified and leafMismatch have one and the
    // other stages here have none.
    EXPECT_EQ(observation.observedLeafSHA256, testCase.observed) << testCase.name;
    EXPECT_EQ(observation.expectedLeafSHA256, leafDigest) << testCase.name;
    EXPECT_EQ(observation.expectedIssuerSHA256, testCase.setup.issuerSHA256) << testCase.name;
  }
}

TEST(ShopTrust, WithoutIssuersTheSystemRootsDecide) {
  // An empty directory keeps the machine's own certificate directory out, which leaves
  // SSL_CERT_FILE to supply the roots.
  const TempDir noCertificates;
  const ScopedEnv directory("SSL_CERT_DIR", noCertificates.path().c_str());
  ShopTrust trust(setupWith(""));
  ASSERT_TRUE(trust.certificates().empty());
  {
    const ScopedEnv roots("SSL_CERT_FILE", pki().foreignCaPem().c_str());
    EXPECT_FALSE(trust.evaluate(chainOf(pki().leafPem()), shopHost));
    EXPECT_EQ(trust.observation().stage, ShopTLSStage::chainRejected);
  }
  const ScopedEnv roots("SSL_CERT_FILE", pki().caPem().c_str());
  // The same object now accepts the chain it just refused, because each evaluation loads the
  // system roots into a new store.
  EXPECT_TRUE(trust.evaluate(chainOf(pki().leafPem()), shopHost));
  EXPECT_EQ(trust.observation().stage, ShopTLSStage::verified);
}

TEST(ShopTrust, TheLastEvaluationWinsAndUnreadableChainsAreRejected) {
  ShopTrust trust(setupWith(caText()));
  ASSERT_TRUE(trust.evaluate(chainOf(pki().leafPem()), shopHost));
  // The leaf alone would pass; one unreadable certificate behind it is enough to refuse the whole
  // chain.
  auto leafThenJunk = chainOf(pki().leafPem());
  leafThenJunk.push_back(halcyra::toBytes("not a certificate"));
  for (const auto& chain : {ShopPeerChain{}, ShopPeerChain{halcyra::toBytes("not a certificate")}, leafThenJunk}) {
    EXPECT_FALSE(trust.evaluate(chain, shopHost));
    EXPECT_EQ(trust.observation().stage, ShopTLSStage::chainRejected);
    // The digest of the successful evaluation above must not linger beside a later rejection.
    EXPECT_EQ(trust.observation().observedLeafSHA256, std::nullopt);
  }
  EXPECT_FALSE(trust.evaluate(chainOf(pki().leafPem()), "other.halcyra.test"));
  EXPECT_EQ(trust.observation().stage, ShopTLSStage::unexpectedHost);
}

// Two threads record different outcomes on one trust while a third reads; without the lock a
// reader could pair the stage of one with the digest of the other.
TEST(ShopTrust, ReadersAlwaysSeeTheFieldsOfOneEvaluation) {
  ShopTrust trust(setupWith(caText()));
  const auto leaf = chainOf(pki().leafPem());
  const auto other = chainOf(pki().otherLeafPem());
  const auto leafDigest = TestPki::sha256OfCertificate(pki().leafPem());
  const auto otherDigest = TestPki::sha256OfCertificate(pki().otherLeafPem());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const auto observation = trust.observation();
      if (observation.stage == ShopTLSStage::verified) {
        EXPECT_EQ(observation.observedLeafSHA256, leafDigest);
      } else if (observation.stage == ShopTLSStage::leafMismatch) {
        EXPECT_EQ(observation.observedLeafSHA256, otherDigest);
      }
    }
  });
  std::thread evaluator([&] {
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(trust.evaluate(other, shopHost));
  });
  // The answer comes from the evaluation's own stage, not from the shared observation, so it stays
  // true even if the other thread has recorded a mismatch since.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(trust.evaluate(leaf, shopHost));
  evaluator.join();
  // Set only after both evaluating loops are over, and before the join, which would otherwise wait
  // forever.
  done = true;
  reader.join();
}

TEST(ShopSessionDelegate, OnlyServerTrustWithAChainIsEvaluated) {
  auto trust = std::make_shared<ShopTrust>(setupWith(caText()));
  const ShopSessionDelegate delegate(trust);
  const auto leaf = chainOf(pki().leafPem());
  for (auto method : {ShopAuthenticationMethod::clientCertificate, ShopAuthenticationMethod::ntlm,
                      ShopAuthenticationMethod::negotiate}) {
    EXPECT_EQ(delegate.answerChallenge({method, shopHost, leaf}), ShopChallengeDisposition::cancel);
  }
  EXPECT_EQ(delegate.answerChallenge({ShopAuthenticationMethod::serverTrust, shopHost, std::nullopt}),
            ShopChallengeDisposition::cancel);
  // The challenges so far were cancelled without an evaluation, so the trust still holds its
  // initial stage.
  EXPECT_EQ(trust->observation().stage, ShopTLSStage::notReached);

  EXPECT_EQ(delegate.answerChallenge({ShopAuthenticationMethod::serverTrust, shopHost, leaf}),
            ShopChallengeDisposition::useCredential);
  EXPECT_EQ(delegate.answerChallenge({ShopAuthenticationMethod::clientCertificate, shopHost, std::nullopt}),
            ShopChallengeDisposition::cancel);
  // The cancelled client-certificate challenge in between has not replaced the earlier result.
  EXPECT_EQ(trust->observation().stage, ShopTLSStage::verified);
  EXPECT_EQ(delegate.answerChallenge({ShopAuthenticationMethod::serverTrust, "other.halcyra.test", leaf}),
            ShopChallengeDisposition::cancel);
  // Cancelled like the ones above, but this challenge did reach the trust, as the new stage shows.
  EXPECT_EQ(trust->observation().stage, ShopTLSStage::unexpectedHost);
}

}  // namespace
}  // namespace tovel
