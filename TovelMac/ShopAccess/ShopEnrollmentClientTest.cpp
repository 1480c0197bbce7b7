// The shop API client against the Python test shop, over real HTTPS with the run's
// private CA, on the shop's address inside a network namespace that this process
// enters before its first test.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Documents/PairingInvitation.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelCore/testing/TestShop.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/ShopAccess/ShopEnrollmentClient.h"
#include "TovelMac/ShopAccess/ShopTrustHook.h"
#include "TovelMac/testing/ShopNetwork.h"
#include "TovelMac/testing/TestShopServer.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/X25519.h"
#include "host/testing/ScopedEnv.h"

namespace tovel {
namespace {

using engine::testing::ScopedEnv;
using engine::testing::TestPki;
using testsupport::ShopNetwork;
using testsupport::TestShopAccount;
using testsupport::TestShopServer;

// Entered on the main thread before any test, so that the HTTPS transport's thread,
// started by the first request, belongs to the namespace.
class ShopNetworkEnvironment : public ::testing::Environment {
 public:
  // Leaves the reason in whyNot when the namespace cannot be entered; the fixture then finds no
  // current network and skips each test with that text.
  void SetUp() override { ShopNetwork::enter(&whyNot); }
  static inline std::string whyNot;
};
// Registered while the program's globals are initialized, thus before the tests run. GoogleTest
// owns the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ShopNetworkEnvironment);

// The last field says whether the password still has to be changed: Ada can sign in completely,
// while Bob is turned away after his login.
const TestShopAccount ada{halcyra::Uuid::parse("A1A1A1A1-0000-4000-8000-0000000000A1").value(), "ada@shop.test",
                          "correct horse", "Ada", false};
const TestShopAccount bob{halcyra::Uuid::parse("B0B0B0B0-0000-4000-8000-0000000000B0").value(), "bob@shop.test",
                          "first password", "Bob", true};

// A fixed key of 32 bytes, 0x40, 0x43, 0x46 and on to 0x9D, so no value overflows its byte. The
// server gets this private half and setup() the public one derived from it; the two must match for
// the shop to accept a proof.
halcyra::Bytes hostPrivateKey() {
  halcyra::Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + 3 * i);
  return key;
}

// What an operation ended with, as one comparable text.
template <typename Body>
std::string outcomeOf(Body&& body) {
  // The specific types are caught ahead of std::exception, so a case can tell a shop's refusal, a
  // broken reply, a Tovel error and a failed load apart by comparing one string.
  try {
    body();
    return "ok";
  } catch (const ShopHTTPError& error) {
    return error.errorCase() == ShopHTTPError::Case::rejected ? "rejected: " + error.message()
           : error.errorCase() == ShopHTTPError::Case::invalidResponse ? "invalidResponse"
                                                                       : "unavailable";
  } catch (const TovelError& error) {
    return "TovelError." + std::string(error.rawValue());
  } catch (const UrlLoadingError& error) {
    return "UrlLoadingError(" + std::to_string(error.code()) + ")";
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
}

// How outcomeOf() prints a cancelled load. A refused TLS handshake and an invalidated client both
// end this way, so the tests look at the trust's observation to tell them apart.
const std::string cancelled = "UrlLoadingError(-999)";

class ShopEnrollmentClientTest : public ::testing::Test {
 protected:
  // A skip returns from here and keeps the test's body from running, so the tests may use network_
  // and server_ without checking them.
  void SetUp() override {
    network_ = ShopNetwork::current();
    if (network_ == nullptr) GTEST_SKIP() << ShopNetworkEnvironment::whyNot;
    // Each test gets a server of its own, and with it an empty log of requests and events.
    server_ = std::make_unique<TestShopServer>(*network_, shop_, hostPrivateKey(), std::vector{ada, bob});
    ASSERT_TRUE(server_->ready());
  }

  ShopBootstrap setup() const {
    auto setup = network_->setup(shop_);
    // The network's setup gets the public half of the key that the server was started with.
    setup.hostPublicKey = PublicKey(halcyra::base64Encode(*halcyra::x25519::publicKey(hostPrivateKey())));
    return setup;
  }
  std::shared_ptr<ShopEnrollmentClient> client() const { return ShopEnrollmentClient::make(setup()); }

  template <typename T>
  T run(co::Task<T> task) {
    // Runs the main context until the task has ended. An exception of the task comes out of this
    // call, which is what outcomeOf() relies on.
    return co::runToCompletion(main_.get(), std::move(task));
  }
  void signIn(ShopEnrollmentClient& client, const TestShopAccount& account = ada) {
    run(client.signIn(account.email, account.password));
  }

  // Picks from the server's log in its order, so back() is the latest request to that path and
  // at(0) the first.
  std::vector<nlohmann::json> requestsTo(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& request : server_->requests()) {
      if (request["path"] == path) out.push_back(request);
    }
    return out;
  }
  // The same for what the server noted besides requests, such as "handshake", "proof" and
  // "replyCut".
  std::vector<nlohmann::json> eventsOf(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& event : server_->events()) {
      if (event["event"] == kind) out.push_back(event);
    }
    return out;
  }

  // This computer's key for the shop, in a key store bound to it.
  struct Device {
    // Shared with the key store, so that a test can count the store's calls while the client uses
    // it.
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<DeviceKeyStore> keys;
    ShopRegistration registration;
  };
  Device device() const {
    auto secrets = std::make_shared<MemorySecretStore>();
    // Bound to this test's shop, so the key store itself can refuse a challenge that names another
    // one.
    auto keys = std::make_unique<DeviceKeyStore>(DeviceKeyStore::Services{secrets, {}, {}}, std::nullopt, shop_.siteID);
    const auto deviceID = halcyra::Uuid::parse("DE71CE00-1234-4567-89AB-CDEF01234567").value();
    const auto identity = keys->identity(deviceID, true);
    ShopRegistration registration{shop_.trust(), "Corner Shop", deviceID, identity.publicKey, 1, std::nullopt};
    // The registration has already taken the public key from the identity, so the key store may be
    // moved out now.
    return Device{std::move(secrets), std::move(keys), std::move(registration)};
  }

  // Members are destroyed in reverse order: the server stops first, then the main context goes,
  // and the proxy settings come back last.
  engine::testing::WithoutProxies noProxies_;
  co::PrivateMainContext main_;
  testsupport::TestShop shop_;
  const ShopNetwork* network_ = nullptr;
  std::unique_ptr<TestShopServer> server_;
};

// Runs one handshake per stage against the certificate the server is told to offer. Two things are
// checked besides the stage: the leaf's digest is observed only once the chain has been accepted,
// and a refused handshake is followed by no request.
TEST_F(ShopEnrollmentClientTest, EveryTrustStageAndNoRequestAfterARefusal) {
  const auto& pki = network_->pki();
  const auto leaf = TestPki::sha256OfCertificate(pki.leafPem());
  const auto otherLeaf = TestPki::sha256OfCertificate(pki.otherLeafPem());
  // The digest is computed again for the changed issuer, so a case tests the chain and not a
  // certificate that disagrees with its own digest. An empty text stands for a setup without an
  // issuer, where the system's roots decide.
  const auto withIssuer = [&](const std::string& pem) {
    auto changed = setup();
    changed.issuerCA = halcyra::toBytes(pem);
    changed.issuerSHA256 = halcyra::sha256LowerHex(changed.issuerCA);
    return changed;
  };
  // An address that the certificate does not list. Origin and destination change together, so the
  // connection goes there and the name check is what fails.
  auto otherHost = setup();
  otherHost.httpsOrigin = std::string("https://") + ShopNetwork::unnamedAddress;
  otherHost.destination = ShopNetwork::unnamedAddress;
  const engine::testing::TempDir noCertificates;
  // An empty directory takes OpenSSL's default certificate folder out of play, leaving
  // SSL_CERT_FILE as the one source of system roots.
  const ScopedEnv directory("SSL_CERT_DIR", noCertificates.path().c_str());

  struct Case {
    const char* name;
    ShopBootstrap setup;
    const char* certificate;      // what the shop offers
    std::optional<std::string> systemRoots;  // SSL_CERT_FILE
    ShopTLSStage stage;
    std::optional<std::string> observed;
  } cases[] = {
      {"the pinned leaf", setup(), "leaf", std::nullopt, ShopTLSStage::verified, leaf},
      {"another leaf of the same CA", setup(), "other-leaf", std::nullopt, ShopTLSStage::leafMismatch, otherLeaf},
      {"a leaf of a foreign CA", setup(), "foreign-leaf", std::nullopt, ShopTLSStage::chainRejected, std::nullopt},
      {"a foreign CA as the issuer", withIssuer(TestPki::readFile(pki.foreignCaPem())), "leaf", std::nullopt,
       ShopTLSStage::chainRejected, std::nullopt},
      {"an origin the certificate does not name", otherHost, "leaf", std::nullopt, ShopTLSStage::chainRejected,
       std::nullopt},
      {"no issuers and system roots without the CA", withIssuer(""), "leaf", "/nonexistent",
       ShopTLSStage::chainRejected, std::nullopt},
      {"no issuers and the CA among the system roots", withIssuer(""), "leaf", pki.caPem(),
       ShopTLSStage::verified, leaf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setBehaviour({{"tls", c.certificate}});
    // One server runs through all the cases and its log keeps growing, so each case compares with
    // the counts from before it.
    const std::size_t requestsBefore = server_->requests().size();
    const std::size_t handshakesBefore = eventsOf("handshake").size();
    // In place before the client is made and until this turn of the loop ends, so one case's roots
    // do not reach the next.
    const ScopedEnv roots("SSL_CERT_FILE", c.systemRoots ? c.systemRoots->c_str() : nullptr);

    const auto client = ShopEnrollmentClient::make(c.setup);
    // Making a client connects to nothing; the stage changes with the first handshake.
    EXPECT_EQ(client->observation().stage, ShopTLSStage::notReached);
    const auto outcome = outcomeOf([&] { run(client->verifyConfiguration()); });
    const auto observation = client->observation();
    EXPECT_EQ(observation.stage, c.stage);
    EXPECT_EQ(observation.observedLeafSHA256, c.observed);
    // The shop logs a handshake once it has ended on its side, which may be after the client has given up.
    ASSERT_TRUE(engine::testing::eventually([&] { return eventsOf("handshake").size() > handshakesBefore; }))
        << "the shop was never reached";
    const auto handshakes = eventsOf("handshake");
    if (c.stage == ShopTLSStage::verified) {
      EXPECT_EQ(outcome, c.setup.httpsOrigin == setup().httpsOrigin ? "ok" : "TovelError.wrongShop");
      // One more request, not merely some: the positive counterpart of the unchanged count below.
      EXPECT_EQ(server_->requests().size(), requestsBefore + 1);
    } else {
      EXPECT_EQ(outcome, cancelled);
      // The handshake failed on the shop's side: not one request byte came after it.
      EXPECT_FALSE(handshakes.back()["ok"].get<bool>());
      EXPECT_EQ(server_->requests().size(), requestsBefore);
    }
  }
}

TEST_F(ShopEnrollmentClientTest, AHandshakeForAnotherHostThanTheOriginsIsUnexpected) {
  // The transport's hook judges the request's host against the origin's: a transfer
  // to another address that the same listener serves and the same leaf names is refused.
  const ShopSessionDelegate delegate(std::make_shared<ShopTrust>(setup()));
  HttpsClientConfiguration configuration;
  configuration.trust = shopTrustHook(delegate);
  HttpsClient transport(std::move(configuration));
  HttpsRequest request;
  request.url = std::string("https://") + ShopNetwork::otherAddress + "/api/config";
  // The Origin header still names the shop, which shows that the header has no say: the host of
  // the URL is what gets judged.
  request.fields = {{"Origin", ShopNetwork::shopOrigin()}};
  const auto outcome = outcomeOf([&] { run(transport.send(std::move(request))); });
  EXPECT_EQ(outcome, cancelled);
  EXPECT_EQ(delegate.trust()->observation().stage, ShopTLSStage::unexpectedHost);
  // The host is refused ahead of the certificate, so no leaf was recorded although the pinned one
  // was offered.
  EXPECT_EQ(delegate.trust()->observation().observedLeafSHA256, std::nullopt);
  // The server may log the failed handshake after the client has given up, so the test waits for
  // the entry before reading it.
  ASSERT_TRUE(engine::testing::eventually([&] { return !eventsOf("handshake").empty(); }));
  EXPECT_FALSE(eventsOf("handshake").back()["ok"].get<bool>());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ShopEnrollmentClientTest, GetsNeverCarryTheSessionHeadersAndPostsCarryBoth) {
  const auto client = this->client();
  const auto device = this->device();
  // The calls fix the order of the log: login and session from the sign-in, then devices, config,
  // challenge and enroll, at positions 0 to 5.
  signIn(*client);
  (void)run(client->devices());
  run(client->verifyConfiguration());
  (void)run(client->enroll(device.registration, "Ada's laptop", *device.keys));

  const auto requests = server_->requests();
  // Must hold before the positions used further down can be read.
  ASSERT_EQ(requests.size(), 6u);
  std::string csrf;
  for (const auto& request : requests) {
    SCOPED_TRACE(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
    const auto& headers = request["headers"];
    EXPECT_EQ(headers.value("origin", ""), ShopNetwork::shopOrigin());
    // The sign-in has stored an account and a token by the time of the later GETs, so their
    // absence here is a rule of request() and not a lack of values.
    if (request["method"] == "GET") {
      EXPECT_FALSE(headers.contains("x-halcyra-csrf"));
      EXPECT_FALSE(headers.contains("x-halcyra-account"));
      EXPECT_FALSE(headers.contains("content-type"));
    } else {
      EXPECT_EQ(headers.value("content-type", ""), "application/json");
    }
    // The shop's session cookie comes back from the client's own jar after the login.
    if (request["path"] != "/api/auth/login") {
      EXPECT_TRUE(headers.value("cookie", "").starts_with("__Host-halcyra_session=")) << headers.dump();
    }
  }
  // The login knows no session yet; the enrollment's two posts carry it.
  EXPECT_FALSE(requests[0]["headers"].contains("x-halcyra-csrf"));
  EXPECT_FALSE(requests[0]["headers"].contains("x-halcyra-account"));
  for (const std::size_t post : {4u, 5u}) {
    EXPECT_EQ(requests[post]["method"], "POST");
    // A client without a token would give "?" and a request without the header "", so the two
    // cannot agree by both being missing.
    EXPECT_EQ(requests[post]["headers"].value("x-halcyra-csrf", ""), client->csrf().value_or("?"));
    // Ada's identifier is written in capitals above; the header carries it in lower case.
    EXPECT_EQ(requests[post]["headers"].value("x-halcyra-account", ""), "a1a1a1a1-0000-4000-8000-0000000000a1");
  }
}

TEST_F(ShopEnrollmentClientTest, APathOutsideTheApiIsRefusedBeforeAnythingIsSent) {
  const auto client = this->client();
  for (const char* path : {"/api", "/v3/enrollment/start", "/apiconfig"}) {
    const std::string given = path;
    // The reply type does not matter: the path is refused before a transfer exists, so nothing is
    // ever decoded.
    EXPECT_EQ(outcomeOf([&] { (void)run(client->send<ShopAccount>(given)); }), "invalidResponse") << path;
  }
  EXPECT_TRUE(server_->requests().empty());
  // No handshake either, so the refusal comes before a connection and not merely before the
  // request.
  EXPECT_TRUE(eventsOf("handshake").empty());
}

TEST_F(ShopEnrollmentClientTest, RepliesByTheirSizeStatusAndBody) {
  // 100 characters over the limit of 300, so the cut is visible.
  const std::string longError(400, 'x');
  // Each of these characters takes three bytes in UTF-8, one for the letter and two for the
  // accent. A limit of 300 characters keeps 900 of the 1050 bytes; counting bytes or scalars would
  // cut earlier.
  std::string accented;
  for (int i = 0; i < 350; ++i) accented += "e\u0301";  // one character of two scalars each
  struct Case {
    const char* name;
    nlohmann::json knobs;
    std::string outcome;
  } cases[] = {
      {"exactly the largest body", {{"padTo", 131072}}, "ok"},
      {"exactly the largest body, chunked", {{"padTo", 131072}, {"chunked", true}}, "ok"},
      {"one byte more", {{"padTo", 131073}}, "invalidResponse"},
      {"one byte more, chunked", {{"padTo", 131073}, {"chunked", true}}, "invalidResponse"},
      {"one byte more on a refusal", {{"status", 500}, {"padTo", 131073}}, "invalidResponse"},
      {"extra keys", {{"body", R"({"accountsRequired":true,"network":{"httpsUrl":"https://10.77.0.1","x":1},"y":2})"}},
       "ok"},
      {"not JSON", {{"body", "accountsRequired"}}, "invalidResponse"},
      {"a required key missing", {{"omit", {"network"}}}, "invalidResponse"},
      {"401 with controls and line breaks", {{"status", 401}, {"error", "Wrong\r\npass\x07word\u2028 \x7f!"}},
       "rejected: Wrongpassword !"},
      {"401 with an overlong text", {{"status", 401}, {"error", longError}}, "rejected: " + longError.substr(0, 300)},
      {"401 counted by characters", {{"status", 401}, {"error", accented}},
       "rejected: " + accented.substr(0, 300 * 3)},
      {"401 with nothing left after cleaning", {{"status", 401}, {"error", "\r\n\x07"}}, "rejected: "},
      {"500 with an empty body", {{"status", 500}, {"body", ""}}, "rejected: This shop could not complete the request."},
      {"500 that is not JSON", {{"status", 500}, {"body", "<html>"}}, "rejected: This shop could not complete the request."},
      {"500 without error", {{"status", 500}, {"body", "{}"}}, "rejected: This shop could not complete the request."},
      {"500 with a null error", {{"status", 500}, {"body", R"({"error":null})"}},
       "rejected: This shop could not complete the request."},
      {"a redirect", {{"status", 302}}, "rejected: This shop could not complete the request."},
      {"a 201", {{"status", 201}}, "ok"},
  };
  // One client serves every case, so a refused or cut-off reply must also leave it fit for the
  // next request.
  const auto client = this->client();
  for (const auto& c : cases) {
    server_->setBehaviour({{"config", c.knobs}});
    // The log runs on across the cases, so only the growth by one counts.
    const std::size_t before = server_->requests().size();
    EXPECT_EQ(outcomeOf([&] { run(client->verifyConfiguration()); }), c.outcome) << c.name;
    // One request each: a redirect is not followed.
    EXPECT_EQ(server_->requests().size(), before + 1) << c.name;
  }
}

TEST_F(ShopEnrollmentClientTest, AnOverlongReplyIsCutOffAsSoonAsItPassesTheLimit) {
  // 64 MiB that the client must never take in: it hangs up once the limit is passed,
  // with or without an announced length, and the shop's writing fails.
  const auto client = this->client();
  for (const bool chunked : {false, true}) {
    // 64 shifted left by 20 is 67108864 bytes, 512 times the limit. Such a size leaves the server
    // still writing when the client hangs up, where a body just over the limit might already be
    // sent.
    server_->setBehaviour({{"config", {{"padTo", 64 << 20}, {"chunked", chunked}}}});
    EXPECT_EQ(outcomeOf([&] { run(client->verifyConfiguration()); }), "invalidResponse");
    // The log keeps the first turn's entry, so the chunked turn waits for the second one. Waiting
    // is needed because the server notices the closed connection only on a later write.
    ASSERT_TRUE(engine::testing::eventually([&] { return eventsOf("replyCut").size() == (chunked ? 2u : 1u); }));
    // Fewer bytes sent than the body holds proves that the transfer was broken off and not read to
    // its end.
    EXPECT_LT(eventsOf("replyCut").back()["sent"].get<std::int64_t>(), 64 << 20);
  }
}

// Each case breaks one condition of a complete session. `sessionAsked` tells where the sign-in
// stopped: a failed login must not be followed by the session request, while a pending password
// change shows only in the session's reply.
TEST_F(ShopEnrollmentClientTest, SignInKeepsTheAccountOnlyWhenTheSessionIsComplete) {
  struct Case {
    const char* name;
    TestShopAccount account;
    nlohmann::json behaviour;
    std::string outcome;
    bool sessionAsked;
  } cases[] = {
      {"a complete session", ada, nlohmann::json::object(), "ok", true},
      {"a password change pending", bob, nlohmann::json::object(),
       "rejected: Finish your account's password setup in Halcyra first.", true},
      {"a pending change reported by the session only", ada, {{"session", {{"mustChangePassword", true}}}},
       "rejected: Finish your account's password setup in Halcyra first.", true},
      {"no CSRF token", ada, {{"session", {{"omit", {"csrfToken"}}}}},
       "rejected: Finish your account's password setup in Halcyra first.", true},
      {"no user in the session", ada, {{"session", {{"omit", {"user"}}}}},
       "rejected: Finish your account's password setup in Halcyra first.", true},
      {"no user in the login reply", ada, {{"login", {{"omit", {"user"}}}}}, "invalidResponse", false},
      {"a wrong password", TestShopAccount{ada.id, ada.email, "wrong", ada.name, false}, nlohmann::json::object(),
       "rejected: Wrong e-mail or password.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setBehaviour(c.behaviour);
    // A new client for each case; otherwise the account kept by the first would still be there
    // when the later ones expect none.
    const auto client = this->client();
    const std::size_t sessionsBefore = requestsTo("/api/auth/session").size();
    // Only the outcome text tells a refusal by the shop from a reply the client could not use, as
    // with the missing user in the login reply.
    EXPECT_EQ(outcomeOf([&] { signIn(*client, c.account); }), c.outcome);
    EXPECT_EQ(requestsTo("/api/auth/session").size(), sessionsBefore + (c.sessionAsked ? 1 : 0));
    if (c.outcome == "ok") {
      ASSERT_TRUE(client->account().has_value());
      EXPECT_EQ(client->account()->id, ada.id);
      EXPECT_EQ(client->account()->email, ada.email);
      EXPECT_TRUE(client->csrf().has_value());
      // The rest is about failed sign-ins, which must leave neither an account nor a token.
      continue;
    }
    EXPECT_FALSE(client->account().has_value());
    EXPECT_FALSE(client->csrf().has_value());
    // Without an account nothing can be enrolled, and nothing is sent for it.
    const auto device = this->device();
    // Counted after the sign-in, whose own requests are in the log already.
    const std::size_t before = server_->requests().size();
    EXPECT_EQ(outcomeOf([&] { (void)run(client->enroll(device.registration, "laptop", *device.keys)); }),
              "TovelError.wrongShop");
    EXPECT_EQ(server_->requests().size(), before);
  }
}

TEST_F(ShopEnrollmentClientTest, AFailedSignInLeavesAnEarlierAccountAsItWas) {
  const auto client = this->client();
  signIn(*client);
  // A copy, although csrf() returns a reference: with the reference, the comparison at the end
  // would set the member against itself.
  const auto csrf = client->csrf();
  // Bob's login succeeds and his session is then refused, so the failure comes as late as it can,
  // just before the account would be replaced.
  EXPECT_EQ(outcomeOf([&] { signIn(*client, bob); }),
            "rejected: Finish your account's password setup in Halcyra first.");
  ASSERT_TRUE(client->account().has_value());
  // Account and token are checked together, since Ada's account with a token from Bob's session
  // would be a mismatched pair.
  EXPECT_EQ(client->account()->id, ada.id);
  EXPECT_EQ(client->csrf(), csrf);
}

TEST_F(ShopEnrollmentClientTest, EnrollmentIsAcceptedByTheShopsOwnProofCheck) {
  // Makes the server answer the enrollment with a signed decision at once, so the optional key is
  // covered too.
  server_->setBehaviour({{"enroll", {{"decision", "approved"}}}});
  const auto client = this->client();
  const auto device = this->device();
  signIn(*client);
  // Nothing is enrolled yet, which gives the list at the end its meaning.
  EXPECT_TRUE(run(client->devices()).empty());

  const auto status = run(client->enroll(device.registration, "Ada's laptop", *device.keys));
  const auto proofs = eventsOf("proof");
  ASSERT_EQ(proofs.size(), 1u);
  // The server's own verdict on the proof. The client cannot know it otherwise than by the reply.
  EXPECT_TRUE(proofs[0]["accepted"].get<bool>());

  EXPECT_EQ(status.id, device.registration.deviceID);
  EXPECT_EQ(status.memberID, ada.id);
  EXPECT_EQ(status.publicKey, device.registration.devicePublicKey.base64());
  // Opened with the test shop's trust, so the document that went through JSON and back is shown to
  // be intact, not just present.
  const auto invitation =
      status.invitation.open<PairingInvitation>(SignedPurpose::invitation, 2, shop_.trust());
  EXPECT_EQ(invitation.deviceID, device.registration.deviceID);
  EXPECT_EQ(invitation.memberID, ada.id);
  // Has to stop the test if it fails, as the decision is read next.
  ASSERT_TRUE(status.decision.has_value());
  EXPECT_EQ(status.decision->open<DeviceDecision>(SignedPurpose::decision, 2, shop_.trust()).deviceID,
            device.registration.deviceID);

  // Identifiers go out in lower case, the key as its base64 text, the name as given.
  const auto challenge = requestsTo("/api/tovel/devices/challenge").at(0)["body"];
  EXPECT_EQ(challenge["deviceID"], "de71ce00-1234-4567-89ab-cdef01234567");
  EXPECT_EQ(challenge["publicKey"], device.registration.devicePublicKey.base64());
  EXPECT_EQ(challenge["name"], "Ada's laptop");
  const auto enrollment = requestsTo("/api/tovel/devices/enroll").at(0)["body"];
  // The enrollment must name the same request that the server judged the proof for.
  EXPECT_EQ(enrollment["requestID"], proofs[0]["requestID"]);
  // The server chose this identifier, so there is no fixed text to compare with. Parsing it and
  // writing it in lower case must give back what was sent.
  EXPECT_EQ(enrollment["requestID"].get<std::string>(), halcyra::Uuid::parse(enrollment["requestID"].get<std::string>()).value().lowerText());

  const auto listed = run(client->devices());
  ASSERT_EQ(listed.size(), 1u);
  // Compares every field, the signed documents included: the list and the enrollment's reply
  // describe the device alike.
  EXPECT_EQ(listed[0], status);
}

// The first two cases are stopped by enroll() itself, the other three by the key store while it
// makes the proof. In the expired case, 1000 seconds after the start of 1970 is long past for the
// system clock that the client uses.
TEST_F(ShopEnrollmentClientTest, AChallengeForAnotherMemberOrRequestComputesNoProof) {
  struct Case {
    const char* name;
    nlohmann::json challengeKnobs;
    std::string outcome;
  } cases[] = {
      {"another member", {{"memberID", "other"}}, "TovelError.wrongMember"},
      {"another invitation than the request", {{"invitationID", "other"}}, "TovelError.wrongMember"},
      {"another device", {{"challenge", {{"deviceID", "00000000-1234-4567-89ab-cdef01234567"}}}},
       "TovelError.wrongDevice"},
      {"another shop", {{"challenge", {{"siteID", "00000000-1234-4567-89ab-cdef01234567"}}}},
       "TovelError.wrongShop"},
      {"an expired challenge", {{"challenge", {{"expiresAt", 1000}}}}, "TovelError.expiredInvitation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setBehaviour({{"challenge", c.challengeKnobs}});
    const auto client = this->client();
    const auto device = this->device();
    signIn(*client);
    // Counted after device() has set up the key and just before the enrollment, so only reads made
    // by the enrollment would add to it.
    const std::size_t keyReads = device.secrets->calls(MemorySecretStore::Operation::copyValue);
    EXPECT_EQ(outcomeOf([&] { (void)run(client->enroll(device.registration, "laptop", *device.keys)); }), c.outcome);
    // Only these cases must leave the key untouched. For the others proof() has been called, and
    // how far it reads before refusing is not this test's concern.
    if (c.outcome == "TovelError.wrongMember") {
      EXPECT_EQ(device.secrets->calls(MemorySecretStore::Operation::copyValue), keyReads) << "a proof was computed";
    }
    // The log covers all cases so far, so not one of them may have sent a proof.
    EXPECT_TRUE(requestsTo("/api/tovel/devices/enroll").empty());
  }
}

TEST_F(ShopEnrollmentClientTest, EnrollmentForAnotherShopSendsNothing) {
  const auto client = this->client();
  signIn(*client);
  auto device = this->device();
  // Only the registration's shop changes; the account is signed in and the key store is the right
  // one. The refusal can therefore come from nothing but the comparison of the two site
  // identifiers.
  device.registration.trust.siteID = testsupport::uuidFilledWith(0x99);
  const std::size_t before = server_->requests().size();
  EXPECT_EQ(outcomeOf([&] { (void)run(client->enroll(device.registration, "laptop", *device.keys)); }),
            "TovelError.wrongShop");
  // Not even the challenge was requested, so the other shop's device name and key stay on this
  // computer.
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(ShopEnrollmentClientTest, TheConfigurationMustNameExactlyThisShop) {
  struct Case {
    const char* name;
    nlohmann::json knobs;
    std::string outcome;
  } cases[] = {
      {"this shop", nlohmann::json::object(), "ok"},
      {"accounts not required", {{"accountsRequired", false}}, "TovelError.wrongShop"},
      {"a final slash", {{"httpsUrl", "https://10.77.0.1/"}}, "TovelError.wrongShop"},
      {"other letter case", {{"httpsUrl", "HTTPS://10.77.0.1"}}, "TovelError.wrongShop"},
      {"another origin", {{"httpsUrl", "https://10.77.0.9"}}, "TovelError.wrongShop"},
  };
  const auto client = this->client();
  for (const auto& c : cases) {
    server_->setBehaviour({{"config", c.knobs}});
    // A time-out within the bounds, so that the argument's way through send() is used as well.
    EXPECT_EQ(outcomeOf([&] { run(client->verifyConfiguration(3)); }), c.outcome) << c.name;
  }
}

TEST_F(ShopEnrollmentClientTest, ABrowsersCookieIsResolvedAloneNotWithTheClientsOwn) {
  // Bob's session, as a browser would hold it: his login leaves it in the shop's log.
  const auto browser = this->client();
  (void)outcomeOf([&] { signIn(*browser, bob); });
  const std::string bobsCookie = requestsTo("/api/auth/session").back()["headers"]["cookie"];

  const auto client = this->client();
  signIn(*client);  // the client's own jar now holds Ada's session
  // Bob's identifier, although the jar would have sent Ada's cookie: the cookie given explicitly
  // wins.
  EXPECT_EQ(run(client->sessionAccountID(bobsCookie)), bob.id);
  // Equality and not mere containment, since a header that joined both cookies would contain Bob's
  // as well.
  EXPECT_EQ(requestsTo("/api/auth/session").back()["headers"]["cookie"], bobsCookie);
  // A cookie the shop does not know means nobody is signed in; it is an answer and not an error.
  EXPECT_EQ(run(client->sessionAccountID("__Host-halcyra_session=unknown")), std::nullopt);
  // A null user has to read like an absent one, even with a cookie that is valid.
  server_->setBehaviour({{"session", {{"body", R"({"user":null})"}}}});
  EXPECT_EQ(run(client->sessionAccountID(bobsCookie)), std::nullopt);
}

TEST_F(ShopEnrollmentClientTest, InvalidatingDuringASignInCancelsItAndKeepsTheObservation) {
  // The session step never answers in time: the client is invalidated while it waits.
  server_->setBehaviour({{"session", {{"delay", 60}}}});
  const auto client = this->client();
  std::string outcome = "running";
  // Captures nothing and takes what it needs as parameters, which a coroutine keeps in its frame.
  // The result is a reference, so `outcome` has to outlive the task. Catching inside the task
  // leaves the text readable once it has finished.
  auto signingIn = [](std::shared_ptr<ShopEnrollmentClient> signingClient, std::string& result) -> co::Task<void> {
    try {
      co_await signingClient->signIn(ada.email, ada.password);
      result = "ok";
    } catch (const UrlLoadingError& error) {
      result = "UrlLoadingError(" + std::to_string(error.code()) + ")";
    } catch (const std::exception& error) {
      result = std::string("other: ") + error.what();
    }
  };
  // Spawned rather than run to completion, because the test has to act while the sign-in is still
  // waiting.
  const co::TaskHandle task = co::spawn(main_.get(), signingIn(client, outcome));
  // The main context runs the sign-in on from its first step while the shop's log is watched.
  ASSERT_TRUE(engine::testing::eventually([&] {
    // Works off what is ready and returns without blocking, so the server's log is looked at again
    // between the rounds.
    while (g_main_context_iteration(main_.get(), FALSE)) {
    }
    return !requestsTo("/api/auth/session").empty();
  }));
  // The session request has reached the shop by now, so the login is done and the sign-in waits
  // for its second reply.
  client->invalidate();
  // The cancellation reaches the waiting task through the main context, so that has to run on
  // until the task has ended.
  co::iterateUntil(main_.get(), [&] { return task.isFinished(); });
  EXPECT_EQ(outcome, cancelled);
  EXPECT_FALSE(client->account().has_value());
  EXPECT_FALSE(client->csrf().has_value());
  // The handshake did succeed, and the trust goes on saying so; invalidating clears the account
  // and token alone.
  EXPECT_EQ(client->observation().stage, ShopTLSStage::verified);
  // An invalidated client sends nothing more.
  EXPECT_EQ(outcomeOf([&] { run(client->verifyConfiguration()); }), cancelled);
  // The call above failed inside the client, for the shop's log shows no trace of it.
  EXPECT_EQ(requestsTo("/api/config").size(), 0u);
}

}  // namespace
}  // namespace tovel
