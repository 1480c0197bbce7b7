/*
 * Runs OpenSSL handshakes in memory to check that the trust pool and the leaf pin are enforced
 * together. A helper turns PEM texts into OpenSSL objects, installs pool and pin into a client
 * context and steps both ends until they finish or one fails; the tests then read whether the
 * client finished and which verify result it holds. The platform-root test also redirects
 * SSL_CERT_FILE, which is process-wide, so a guard object puts the old setting back when it goes
 * out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include <cctype>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "host/internal/connector/CertificatesForTests.h"
#include "host/internal/connector/LeafPin.h"
#include "host/internal/connector/TrustPool.h"
#include "TovelCore/testing/TestWorld.h"

namespace engine::connector {
namespace {

using engine::testing::testCertificates;

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The memory BIO reads from the caller's text without copying it, so the text must stay alive
// during the call. Only the first certificate is parsed; PEM without one gives a null handle,
// which callers have to test.
halcyra::X509Handle readCertificate(const std::string& pem) {
  halcyra::BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return halcyra::X509Handle(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// With no password callback OpenSSL would prompt on the terminal for an encrypted key, so the test
// keys must be unencrypted.
halcyra::EvpPkey readKey(const std::string& pem) {
  halcyra::BioHandle bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return halcyra::EvpPkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The client's side alone. A setup failure returns these defaults, so a verify result of X509_V_OK
// means nothing unless `connected` is read with it.
struct Outcome {
  bool connected = false;
  long verifyResult = X509_V_OK;
};

// A TLS handshake between a server presenting the leaf and a client with the pool and
// the pin, over an in-memory pair of BIOs.
Outcome handshake(const std::string& leafPem, const std::string& leafKeyPem, const TrustPool& pool,
                  const LeafPin& pin) {
  SslContext serverContext(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SslContext clientContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const auto leaf = readCertificate(leafPem);
  const auto key = readKey(leafKeyPem);
  if (!serverContext || !clientContext || !leaf || !key || SSL_CTX_use_certificate(serverContext.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(serverContext.get(), key.get()) != 1) {
    ADD_FAILURE() << "test TLS setup failed";
    return {};
  }
  // Both go into the context before SSL_new, because an SSL object takes its settings from the
  // context when it is created.
  EXPECT_TRUE(pool.installInto(clientContext.get()).ok());
  EXPECT_TRUE(pin.installInto(clientContext.get()).ok());

  Ssl server(SSL_new(serverContext.get()), SSL_free);
  Ssl client(SSL_new(clientContext.get()), SSL_free);
  // The first call only sends the name to the server; the second sets the name that OpenSSL's
  // certificate check matches against.
  SSL_set_tlsext_host_name(client.get(), "shop.example");
  SSL_set1_host(client.get(), "shop.example");
  BIO* clientSide = nullptr;
  BIO* serverSide = nullptr;
  // Size 0 selects OpenSSL's default buffer size. Passing one BIO as both reader and writer hands
  // over a single reference, so each SSL frees its own end.
  BIO_new_bio_pair(&clientSide, 0, &serverSide, 0);
  SSL_set_bio(client.get(), clientSide, clientSide);
  SSL_set_bio(server.get(), serverSide, serverSide);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  bool clientDone = false;
  bool serverDone = false;
  // Each side runs until it needs bytes from the other, which shows as WANT_READ; any other error
  // ends the loop. With TLS 1.3, round 0 carries the client's hello and the server's flight, and
  // in round 1 the client checks the leaf and finishes, then the server. The limit of 100 stops a
  // pair that makes no progress.
  for (int round = 0; round < 100 && !(clientDone && serverDone); ++round) {
    if (!clientDone) {
      const int r = SSL_do_handshake(client.get());
      if (r == 1) clientDone = true;
      else if (SSL_get_error(client.get(), r) != SSL_ERROR_WANT_READ) break;
    }
    if (!serverDone) {
      const int r = SSL_do_handshake(server.get());
      if (r == 1) serverDone = true;
      else if (SSL_get_error(server.get(), r) != SSL_ERROR_WANT_READ) break;
    }
  }
  // A refused handshake leaves entries in the thread's error queue, which SSL_get_error also
  // consults, so they must not reach the next handshake.
  ERR_clear_error();
  return {clientDone, SSL_get_verify_result(client.get())};
}

TEST(PinnedTls, AcceptsOnlyThePinnedLeafOfThePinnedIssuer) {
  const auto& c = testCertificates();
  const auto pool = trustPool(halcyra::asBytes(c.caPem));
  ASSERT_TRUE(pool.ok());
  const LeafPin pin(c.leafSha256);

  const auto pinned = handshake(c.leafPem, c.leafKeyPem, *pool, pin);
  EXPECT_TRUE(pinned.connected);
  EXPECT_EQ(pinned.verifyResult, X509_V_OK);

  // The chain is good here, so the application code in the verify result shows that the pin did
  // the refusing.
  const auto sameIssuer = handshake(c.otherLeafPem, c.otherLeafKeyPem, *pool, pin);
  EXPECT_FALSE(sameIssuer.connected);
  EXPECT_EQ(sameIssuer.verifyResult, X509_V_ERR_APPLICATION_VERIFICATION);

  // Even pinned to its own digest, a leaf of a foreign issuer fails its chain.
  const auto foreign = handshake(c.foreignLeafPem, c.foreignLeafKeyPem, *pool, LeafPin(c.foreignLeafSha256));
  EXPECT_FALSE(foreign.connected);
  EXPECT_NE(foreign.verifyResult, X509_V_OK);
  // Excluding the pin's own code proves that the chain check refused this leaf.
  EXPECT_NE(foreign.verifyResult, X509_V_ERR_APPLICATION_VERIFICATION);
}

TEST(PinnedTls, RefusesAnUpperCasePinOfTheRightLeaf) {
  const auto& c = testCertificates();
  std::string upper = c.leafSha256;
  // The same digest in other letters: the pin is compared as text, case included. The cast is
  // needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto pool = trustPool(halcyra::asBytes(c.caPem));
  ASSERT_TRUE(pool.ok());
  EXPECT_FALSE(handshake(c.leafPem, c.leafKeyPem, *pool, LeafPin(upper)).connected);
}

// Points the platform roots at a file for the test's duration.
class PlatformRoots {
 public:
  explicit PlatformRoots(const std::string& pem) {
    std::string name = (tovel::testsupport::testWorldPrivateDirectory() / "roots-XXXXXX").string();
    // mkstemp writes the final name over the X characters in place, hence a mutable string.
    const int fd = ::mkstemp(name.data());
    ::close(fd);
    path_ = name;
    std::ofstream(path_) << pem;
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old != nullptr) previous_ = old;
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~PlatformRoots() {
    if (previous_) ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  // Empty when the variable was unset, so the destructor can tell "unset again" from "restore an
  // empty value".
  std::optional<std::string> previous_;
};

TEST(PinnedTls, AnEmptyBundleVerifiesWithThePlatformRootsAndStillPins) {
  const auto& c = testCertificates();
  // Built before the roots are redirected, so the first handshake passes only if the platform
  // roots are read no earlier than when the pool is installed.
  const auto pool = trustPool({});
  ASSERT_TRUE(pool.ok() && pool->usesPlatformRoots());
  PlatformRoots roots(c.caPem);
  EXPECT_TRUE(handshake(c.leafPem, c.leafKeyPem, *pool, LeafPin(c.leafSha256)).connected);
  EXPECT_FALSE(handshake(c.otherLeafPem, c.otherLeafKeyPem, *pool, LeafPin(c.leafSha256)).connected);
  // The shop's issuer is not among these roots.
  EXPECT_FALSE(handshake(c.foreignLeafPem, c.foreignLeafKeyPem, *pool, LeafPin(c.foreignLeafSha256)).connected);
}

TEST(LeafPin, ChecksTheDigestOfTheLeafsDerBytes) {
  const auto& c = testCertificates();
  const auto leaf = readCertificate(c.leafPem);
  EXPECT_TRUE(LeafPin(c.leafSha256).check(leaf.get()).ok());
  EXPECT_EQ(LeafPin(c.otherLeafSha256).check(leaf.get()).error(), common::errors::employeeServiceUnavailable);
  // The cast picks the certificate overload over the one taking DER bytes; a missing certificate
  // must count as a failure.
  EXPECT_FALSE(LeafPin(c.leafSha256).check(static_cast<X509*>(nullptr)).ok());
  EXPECT_FALSE(LeafPin("").check(halcyra::ByteSpan()).ok());
}

}  // namespace
}  // namespace engine::connector
