/*
 * Exercises HttpClient against HTTPS servers on the loopback address: replies, body and cookie
 * limits, trusted roots, time limits, proxies and connection reuse. Two servers are started once
 * and shared by the whole suite, one with a certificate from the test CA and one from a foreign
 * CA. The tests build their clients from one set of private settings, change the setting under
 * test and ask for a path that makes the server behave as needed, such as /slow or /redirect.
 * Where the environment matters, scoped variables are set before the client is built and outlive
 * it.
 */
#include "host/internal/httpclient/HttpClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "host/testing/ScopedEnv.h"

#include "common/Digest.h"
#include "common/FileDescriptor.h"

#include "host/testing/PythonServers.h"
#include "host/testing/TestPki.h"

namespace engine::httpclient {
namespace {

using namespace std::chrono_literals;
using common::Context;
using engine::testing::ConnectProxy;
using engine::testing::HttpsServer;
using engine::testing::TestPki;

// Sets an environment variable for one test and restores it after.
using engine::testing::ScopedEnv;

class HttpClientTest : public ::testing::Test {
 protected:
  // The servers take their certificates and keys from pki, so it is made first and deleted last.
  // Port 0 lets the system choose a free port, which url() reads back from the server.
  static void SetUpTestSuite() {
    pki = new TestPki({"localhost"});
    shop = new HttpsServer("127.0.0.1", 0, pki->leafPem(), pki->leafKey());
    foreign = new HttpsServer("127.0.0.1", 0, pki->foreignLeafPem(), pki->foreignLeafKey());
  }
  static void TearDownTestSuite() {
    delete foreign;
    delete shop;
    delete pki;
  }
  void SetUp() override {
    ASSERT_TRUE(shop->ready() && foreign->ready()) << "test HTTPS servers did not start";
  }

  // Requests go direct unless a test sets the proxy itself, so proxy variables already set on the
  // machine running the tests change nothing.
  static HttpClientSettings privateSettings() {
    HttpClientSettings settings;
    settings.roots = TrustRoots::privatePool(TestPki::certificates(pki->caPem()));
    settings.proxy = ProxyPolicy::none;
    settings.timeout = 10s;
    return settings;
  }
  static std::string url(const std::string& path, const HttpsServer* server = nullptr) {
    // The host is localhost because that is the one name the certificate was made for; a null
    // server means the shop.
    return "https://localhost:" + std::to_string((server ? server : shop)->port()) + path;
  }
  static HttpRequest get(const std::string& path, std::size_t cap = 32768) {
    HttpRequest request;
    request.url = url(path);
    request.maxBodyBytes = cap;
    return request;
  }

  static TestPki* pki;
  static HttpsServer* shop;
  static HttpsServer* foreign;
};

TestPki* HttpClientTest::pki = nullptr;
HttpsServer* HttpClientTest::shop = nullptr;
HttpsServer* HttpClientTest::foreign = nullptr;

TEST_F(HttpClientTest, GetAndPostGetTheirReplies) {
  HttpClient client(privateSettings());
  auto reply = client.perform(Context::background(), get("/json"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->contentType, "application/json; charset=utf-8");
  EXPECT_EQ(halcyra::toString(reply->body), R"({"ok":true})");
  EXPECT_TRUE(reply->verifiedTls);

  HttpRequest post = get("/echo");
  post.method = Method::post;
  post.headers = {{"Content-Type", "application/json"}};
  post.body = halcyra::toBytes(R"({"a":1})");
  auto echoed = client.perform(Context::background(), post);
  ASSERT_TRUE(echoed) << echoed.error();
  auto seen = nlohmann::json::parse(echoed->body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["contentType"], "application/json");
  EXPECT_EQ(seen["body"], R"({"a":1})");
}

TEST_F(HttpClientTest, RepliesAreCheckedAsConfigured) {
  struct Case {
    const char* name;
    std::string path;
    std::size_t cap;
    bool refuseCookies;
    bool refuseRedirects;
    std::optional<common::Error> error;
    long status;
  };
  // Sizes sit on both sides of the cap: 32768 bytes pass and 32769 fail. A chunked body announces
  // no total length, so there the cap has to be enforced on the bytes as they arrive. A status of
  // 0 stands in rows that expect an error and is not compared. The 302 row shows that a redirect
  // is handed back and not followed.
  const Case cases[] = {
      {"cookie refused", "/cookie", 32768, true, false, errors::cookieRefused, 0},
      {"cookie allowed", "/cookie", 32768, false, false, std::nullopt, 200},
      {"body at the cap", "/size/32768", 32768, true, true, std::nullopt, 200},
      {"body one over the cap", "/size/32769", 32768, true, true, errors::bodyTooLarge, 0},
      {"chunked body at the cap", "/chunked/32768", 32768, true, true, std::nullopt, 200},
      {"chunked body one over the cap", "/chunked/32769", 32768, true, true, errors::bodyTooLarge, 0},
      {"empty body", "/size/0", 32768, true, true, std::nullopt, 200},
      {"not found is a reply", "/status/404", 32768, true, true, std::nullopt, 404},
      {"server error is a reply", "/status/500", 32768, true, true, std::nullopt, 500},
      {"redirect returned", "/redirect", 32768, true, false, std::nullopt, 302},
      {"redirect refused", "/redirect", 32768, true, true, errors::redirectRefused, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = privateSettings();
    settings.refuseCookies = c.refuseCookies;
    settings.refuseRedirects = c.refuseRedirects;
    HttpClient client(settings);
    auto reply = client.perform(Context::background(), get(c.path, c.cap));
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.error);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, c.status);
    }
  }
}

TEST_F(HttpClientTest, ChainsMustLeadToTheConfiguredRoots) {
  struct Case {
    const char* name;
    std::optional<std::string> privatePool;  // nothing: platform roots
    const char* certFile;                    // SSL_CERT_FILE for platform roots
    bool foreignServer;
    bool hostByAddress;
    bool passes;
  };
  const std::string shopCa = pki->caPem();
  const std::string foreignCa = pki->foreignCaPem();
  // The rows separate the causes of a TLS failure: a pool that does not hold the issuer, a name
  // missing from the certificate, and platform roots that lack the test CA. The last three rows
  // give no pool, which selects platform roots, so their result hangs on SSL_CERT_FILE.
  const Case cases[] = {
      {"private pool, shop issuer", shopCa, nullptr, false, false, true},
      {"private pool, foreign issuer", shopCa, nullptr, true, false, false},
      {"private pool of the other CA", foreignCa, nullptr, false, false, false},
      {"name not in the certificate", shopCa, nullptr, false, true, false},
      {"platform roots without the test CA", std::nullopt, "/nonexistent/ca.pem", false, false, false},
      {"platform roots from SSL_CERT_FILE", std::nullopt, shopCa.c_str(), false, false, true},
      {"platform roots, foreign issuer", std::nullopt, shopCa.c_str(), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv certFile("SSL_CERT_FILE", c.certFile);
    // OpenSSL's default paths include a directory as well as a file. Pointing it at nothing leaves
    // SSL_CERT_FILE as the one source of platform roots, so certificates installed on the machine
    // cannot affect the result.
    ScopedEnv certDir("SSL_CERT_DIR", "/nonexistent");
    auto settings = privateSettings();
    settings.roots = c.privatePool ? TrustRoots::privatePool(TestPki::certificates(*c.privatePool))
                                   : TrustRoots::platform();
    HttpClient client(settings);
    HttpRequest request = get("/json");
    request.url = url("/json", c.foreignServer ? foreign : shop);
    // Same server and same chain, reached by its address. The certificate names localhost alone,
    // so only the name check can fail.
    if (c.hostByAddress) request.url = "https://127.0.0.1:" + std::to_string(shop->port()) + "/json";
    auto reply = client.perform(Context::background(), request);
    if (c.passes) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE(reply->verifiedTls);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), errors::tlsFailed);
    }
  }
}

TEST_F(HttpClientTest, ConnectionCheckSeesTheLeafAfterTheChainAndDecides) {
  const std::string leafDigest = TestPki::sha256OfCertificate(pki->leafPem());
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    std::atomic<int> calls{0};
    std::string seen;
    auto settings = privateSettings();
    // May run on a thread other than the test's, so the count is atomic. calls and seen are
    // declared before the client and thus outlive it.
    settings.connectionCheck = [&](X509* leaf) {
      ++calls;
      // With a null pointer i2d_X509 allocates the buffer itself, and OPENSSL_free has to release
      // it. The digest over these DER bytes is later compared with leafDigest.
      unsigned char* der = nullptr;
      const int length = i2d_X509(leaf, &der);
      seen = halcyra::sha256LowerHex({der, static_cast<std::size_t>(length)});
      OPENSSL_free(der);
      return accept;
    };
    HttpClient client(settings);
    auto reply = client.perform(Context::background(), get("/json"));
    EXPECT_EQ(reply.ok(), accept);
    if (!accept) {
      EXPECT_EQ(reply.error(), errors::tlsFailed);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, leafDigest);

    // A chain that fails never reaches the check.
    calls = 0;
    HttpRequest other = get("/json");
    other.url = url("/json", foreign);
    EXPECT_FALSE(client.perform(Context::background(), other));
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(HttpClientTest, RequestsEndWithTheirContextOrTimeLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds clientLimit;
    std::optional<std::chrono::milliseconds> deadline;
    bool cancelAfter200ms;
    common::Error expected;
  };
  // In each row one limit is far shorter than the rest, so the error tells which one ended the
  // request. For the context deadline that is 300 ms against a client limit of 20 s; in the last
  // row the client limit is 300 ms and the context has no deadline.
  const Case cases[] = {
      {"cancelled", 20s, std::nullopt, true, common::errors::cancelled},
      {"context deadline", 20s, 300ms, false, common::errors::deadlineExceeded},
      {"client time limit", 300ms, std::nullopt, false, errors::timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = privateSettings();
    settings.timeout = c.clientLimit;
    HttpClient client(settings);
    auto context = c.deadline ? Context::background().withTimeout(*c.deadline) : Context::background().withCancel();
    // Taken before the request starts, so the 1500 ms allowed below include the 200 or 300 ms
    // until the limit strikes.
    const auto started = std::chrono::steady_clock::now();
    // The task uses client and context by reference. The future is declared after both, and its
    // destructor waits for the task, so neither goes away while perform still runs, even when an
    // assertion leaves the test early.
    auto reply = std::async(std::launch::async, [&] { return client.perform(context, get("/slow")); });
    if (c.cancelAfter200ms) {
      std::this_thread::sleep_for(200ms);
      context.cancel();
    }
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    auto result = reply.get();
    // The server would answer after 30 seconds; ending must not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_F(HttpClientTest, CancelledRequestEndsWithinASecond) {
  HttpClient client(privateSettings());
  auto context = Context::background().withCancel();
  auto reply = std::async(std::launch::async, [&] { return client.perform(context, get("/slow")); });
  std::this_thread::sleep_for(300ms);
  const auto cancelledAt = std::chrono::steady_clock::now();
  context.cancel();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  EXPECT_EQ(reply.get().error(), common::errors::cancelled);
  // The client serves the next request as before.
  EXPECT_TRUE(client.perform(Context::background(), get("/json")));
}

// The shop fixture is shared by every request of a suite: a client that connects and
// then says nothing (one whose stack went away mid-handshake) must not hold it up.
TEST_F(HttpClientTest, AClientSilentInItsHandshakeHoldsUpNoLaterRequest) {
  // connect returns once the kernel has finished the TCP handshake, and no TLS byte is ever sent.
  // A server that handled handshakes one after another would stay on this socket, and the request
  // below would run into its 10 s limit. The descriptor stays open to the end of the test.
  halcyra::FileDescriptor silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(shop->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Queued before the request's own connection, so the server accepts it first.
  HttpClient client(privateSettings());
  auto reply = client.perform(Context::background(), get("/json"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
}

// The environment of a user behind the proxy, for one test.
class ProxyEnvironment {
 public:
  // url_ has to be declared before the guards, since members are initialised in declaration order
  // and the guards take their text from it. libcurl looks at both spellings of these variables, so
  // both are overridden; an inherited NO_PROXY list naming localhost would let requests bypass the
  // proxy.
  explicit ProxyEnvironment(const ConnectProxy& proxy)
      : url_("http://127.0.0.1:" + std::to_string(proxy.port())),
        upper_("HTTPS_PROXY", url_.c_str()),
        lower_("https_proxy", url_.c_str()),
        noProxyUpper_("NO_PROXY", nullptr),
        noProxyLower_("no_proxy", nullptr) {}

 private:
  std::string url_;
  ScopedEnv upper_, lower_, noProxyUpper_, noProxyLower_;
};

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironmentOnlyWhenAllowed) {
  ConnectProxy proxy;
  ASSERT_TRUE(proxy.ready());
  ProxyEnvironment environment(proxy);

  auto direct = privateSettings();
  direct.proxy = ProxyPolicy::none;
  // The proxy variables are set here, so the empty log shows that the policy and not the
  // environment kept the request direct.
  ASSERT_TRUE(HttpClient(direct).perform(Context::background(), get("/json")));
  EXPECT_EQ(proxy.log(), "");

  auto proxied = privateSettings();
  proxied.proxy = ProxyPolicy::environment;
  HttpClient client(proxied);
  auto reply = client.perform(Context::background(), get("/json"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(proxy.log(), "localhost:" + std::to_string(shop->port()) + "\n");
}

TEST_F(HttpClientTest, PooledClientReusesItsConnectionAndTheOtherDoesNot) {
  ConnectProxy proxy;
  ASSERT_TRUE(proxy.ready());
  ProxyEnvironment environment(proxy);
  const std::string connect = "localhost:" + std::to_string(shop->port()) + "\n";

  // Each CONNECT the proxy logs is one new connection.
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "pooled" : "one connection per request");
    auto settings = privateSettings();
    settings.proxy = ProxyPolicy::environment;
    settings.reuseConnections = reuse;
    HttpClient client(settings);
    // The log keeps growing through both rounds, so each is compared with what stood there before
    // it: one more line when pooled, two when not.
    const std::string before = proxy.log();
    ASSERT_TRUE(client.perform(Context::background(), get("/json")));
    ASSERT_TRUE(client.perform(Context::background(), get("/json")));
    EXPECT_EQ(proxy.log(), before + (reuse ? connect : connect + connect));
  }
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentAsGivenAreRefused) {
  HttpClient client(privateSettings());
  HttpRequest plain = get("/json");
  plain.url = "http://localhost:" + std::to_string(shop->port()) + "/json";
  HttpRequest getWithBody = get("/json");
  getWithBody.body = halcyra::toBytes("x");
  HttpRequest injected = get("/json");
  // Sent as it stands, the line break in the value would end the X-A header and start a second
  // one, X-B.
  injected.headers = {{"X-A", "1\r\nX-B: 2"}};
  for (const auto* request : {&plain, &getWithBody, &injected}) {
    auto reply = client.perform(Context::background(), *request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), errors::invalidRequest);
  }
  HttpRequest closedPort = get("/json");
  // Unlike the three above, this request is well formed and gets as far as connecting. Nothing is
  // expected to listen on port 1, so it fails before TLS or the certificate's names matter.
  closedPort.url = "https://127.0.0.1:1/json";
  auto reply = client.perform(Context::background(), closedPort);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), errors::unreachable);
}

}  // namespace
}  // namespace engine::httpclient
