/*
 * Drives HttpsClient against TLS servers and plain sockets on the loopback interface and checks
 * what the caller gets and what the server saw. A test starts a server with a handler that plays
 * the peer, builds a client from trustingPrivateCa(), and sends through a helper that runs the
 * main context until the request ends. Handlers, head checks and trust hooks run outside the
 * test's thread, so a test waits with waitFor() where the server may learn of an ending later than
 * the client. The certificates are shared by the suite, while servers and clients belong to one
 * test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TovelMac/Runtime/HttpsClient.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/Runtime/testing/LoopbackTlsServer.h"
#include "common/Digest.h"
#include "host/testing/TestPki.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTlsServer;
using Code = UrlLoadingError::Code;

// Content-Length is computed from `body`. `extra` must consist of whole header lines that each end
// in CRLF, since the blank line follows directly: reply(302, "{}", "Location: /elsewhere\r\n")
// announces 2 bytes and carries one more field.
std::string reply(int status, std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Writes nothing when readRequest() comes back empty, as there is then no request to answer.
void answerJson(LoopbackTlsServer::Connection& connection) {
  if (!connection.readRequest().empty()) connection.write(reply(200, "{\"ok\":true}"));
}

// A TCP socket bound to a free loopback port, listening or not.
std::pair<int, int> loopbackSocket(bool listening) {
  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    // The kernel completes TCP connections into this backlog without an accept(), so a client gets
    // connected and then hears nothing.
    EXPECT_EQ(listen(descriptor, 4), 0);
  }
  // The address was bound with port 0, which lets the kernel choose; this reads back the port it
  // chose.
  EXPECT_EQ(getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The caller closes the descriptor. The port is returned in host byte order, ready to be put in
  // a URL.
  return {descriptor, ntohs(address.sin_port)};
}

std::string leafDigest(const X509* leaf) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, hence the OPENSSL_free
  // once the digest is taken.
  const int length = i2d_X509(leaf, &der);
  std::string digest = halcyra::sha256LowerHex({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  return digest;
}

// The fixtures of a whole suite: one private CA per run, a main context per test.
class HttpsClientTest : public ::testing::Test {
 protected:
  // Static, because googletest builds a new fixture object for every test while the certificates
  // are made once. The leaf names the address that url() uses.
  static void SetUpTestSuite() { pki_ = new engine::testing::TestPki({"127.0.0.1", "localhost"}); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  std::unique_ptr<LoopbackTlsServer> serve(LoopbackTlsServer::Handler handler) {
    return std::make_unique<LoopbackTlsServer>(pki_->leafPem(), pki_->leafKey(), std::move(handler));
  }
  static std::string url(const LoopbackTlsServer& server, const std::string& path = "/api/test") {
    return "https://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  // Baseline configuration for the tests. Proxy variables of the machine are ignored so that
  // loopback requests go straight to the server, and the time-outs of 10 and 20 seconds replace
  // the defaults of 60 seconds and 7 days, so a hanging request ends the test soon.
  HttpsClientConfiguration trustingPrivateCa() const {
    HttpsClientConfiguration configuration;
    configuration.caFile = pki_->caPem();
    configuration.environmentProxy = false;
    configuration.idleTimeout = 10s;
    configuration.totalTimeout = 20s;
    return configuration;
  }
  HttpsRequest get(const std::string& address) const {
    HttpsRequest request;
    request.url = address;
    return request;
  }
  // Blocks the test while it runs the main context until the task ends; what the task throws comes
  // out here.
  HttpsResponse send(HttpsClient& client, HttpsRequest request) {
    return co::runToCompletion(main_.get(), client.send(std::move(request)));
  }
  // The URL-loading code the request ends with; 0 when it succeeds.
  std::int64_t failureCode(HttpsClient& client, HttpsRequest request) {
    try {
      send(client, std::move(request));
      return 0;
    } catch (const UrlLoadingError& error) {
      // Other exception types pass through, so an unexpected kind of failure fails the test
      // instead of looking like a code.
      return error.code();
    }
  }

  static engine::testing::TestPki* pki_;
  co::PrivateMainContext main_;
};

engine::testing::TestPki* HttpsClientTest::pki_ = nullptr;

TEST_F(HttpsClientTest, TheTrustHookJudgesThePeerDuringTheHandshake) {
  auto server = serve(answerJson);
  const std::string expectedLeaf = engine::testing::TestPki::sha256OfCertificate(pki_->leafPem());
  // Both passes use the same server, so its counters add up: the accepting pass accounts for the
  // first connection and the first handshake.
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepting" : "refusing");
    std::string seenHost;
    std::string seenLeaf;
    HttpsClientConfiguration configuration = trustingPrivateCa();
    // The private CA is no longer a root here, so accepting this server can be the hook's decision
    // alone.
    configuration.caFile.clear();
    // Runs on the transport's thread. The locals it fills are read after the request has ended.
    configuration.trust = [&](const ServerTrust& peer) {
      seenHost = peer.host;
      // The chain is in the peer's order, leaf first.
      seenLeaf = leafDigest(peer.chain.front().get());
      return accept;
    };
    HttpsClient client(std::move(configuration));
    const std::size_t receivedBefore = server->bytesReceived();
    if (accept) {
      HttpsResponse response = send(client, get(url(*server)));
      EXPECT_EQ(response.head.status, 200);
      EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "{\"ok\":true}");
      EXPECT_GT(server->bytesReceived(), receivedBefore);
    } else {
      EXPECT_EQ(failureCode(client, get(url(*server))), static_cast<std::int64_t>(Code::cancelled));
      // The server may count the connection after the client has already failed, so wait for the
      // second one before reading the other counters.
      ASSERT_TRUE(server->waitFor([&] { return server->accepted() == 2; }));
      // The refused connection ends without a single request byte.
      EXPECT_EQ(server->handshakes(), 1);
      EXPECT_EQ(server->bytesReceived(), receivedBefore);
    }
    // The host comes without the port, although the URL has one.
    EXPECT_EQ(seenHost, "127.0.0.1");
    EXPECT_EQ(seenLeaf, expectedLeaf);
  }
}

TEST_F(HttpsClientTest, StandardVerificationTrustsOnlyItsRoots) {
  auto server = serve(answerJson);
  HttpsClient trusting(trustingPrivateCa());
  EXPECT_EQ(send(trusting, get(url(*server))).head.status, 200);
  HttpsClientConfiguration foreign = trustingPrivateCa();
  // Same server and same leaf as above; the different root alone turns success into
  // serverCertificateUntrusted.
  foreign.caFile = pki_->foreignCaPem();
  HttpsClient refusing(std::move(foreign));
  EXPECT_EQ(failureCode(refusing, get(url(*server))), static_cast<std::int64_t>(Code::serverCertificateUntrusted));
}

TEST_F(HttpsClientTest, ARedirectIsTheReplyItself) {
  auto server = serve([](LoopbackTlsServer::Connection& connection) {
    if (!connection.readRequest().empty()) connection.write(reply(302, "{}", "Location: /elsewhere\r\n"));
  });
  HttpsClient client(trustingPrivateCa());
  HttpsResponse response = send(client, get(url(*server)));
  EXPECT_EQ(response.head.status, 302);
  // The server wrote "Location"; the lookup ignores case.
  EXPECT_EQ(response.head.field("location"), "/elsewhere");
  // A followed redirect would show up as a second request, for /elsewhere.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(HttpsClientTest, ABodyCapAllowsItsLengthAndRefusesOneByteMore) {
  for (std::size_t size : {1024u, 1025u}) {
    auto server = serve([size](LoopbackTlsServer::Connection& connection) {
      if (!connection.readRequest().empty()) connection.write(reply(200, std::string(size, 'a')));
    });
    HttpsClient client(trustingPrivateCa());
    HttpsRequest request = get(url(*server));
    // The cap is inclusive: 1024 bytes arrive whole, while 1025 bytes end in HttpsBodyTooLarge.
    request.maxBodyBytes = 1024;
    if (size == 1024) {
      EXPECT_EQ(send(client, std::move(request)).body.size(), 1024u);
    } else {
      EXPECT_THROW(send(client, std::move(request)), HttpsBodyTooLarge);
    }
  }
}

// The cap ends the transfer while the server is still sending, not after the body has
// been buffered: the server sees the connection close under its writes.
TEST_F(HttpsClientTest, ABodyOverItsCapIsAbortedBeforeTheServerFinishesSending) {
  // 256 << 20 is 268435456 bytes, or 4096 chunks of 64 KiB, far more than the sockets can buffer,
  // so the handler cannot finish unless the client keeps reading.
  constexpr std::size_t announced = 256u << 20;
  std::atomic<bool> finishedSending{false};
  auto server = serve([&](LoopbackTlsServer::Connection& connection) {
    if (connection.readRequest().empty()) return;
    if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n")) return;
    const std::string chunk(64 * 1024, 'a');
    for (std::size_t sent = 0; sent < announced; sent += chunk.size()) {
      // A failed write means the client has closed; returning here leaves finishedSending false.
      if (!connection.write(chunk)) return;
    }
    finishedSending = true;
  });
  HttpsClient client(trustingPrivateCa());
  HttpsRequest request = get(url(*server));
  // Equals two chunks, so the body passes the cap within the third of 4096.
  request.maxBodyBytes = 131072;
  EXPECT_THROW(send(client, std::move(request)), HttpsBodyTooLarge);
  // The client throws as soon as it gives up, while the server notices at a later write, hence the
  // wait.
  ASSERT_TRUE(server->waitFor([&] { return server->peerClosedWhileSending(); }));
  EXPECT_FALSE(finishedSending);
}

TEST_F(HttpsClientTest, TheHeadCheckSeesSetCookieAndItsErrorEndsTheRequest) {
  auto server = serve([](LoopbackTlsServer::Connection& connection) {
    if (!connection.readRequest().empty()) connection.write(reply(200, "{}", "Set-Cookie: session=1; Secure\r\n"));
  });
  HttpsClient client(trustingPrivateCa());
  HttpsRequest request = get(url(*server));
  long seenStatus = 0;
  // Called on the transport's thread. The error type is deliberately not a UrlLoadingError, so
  // catching std::domain_error below shows that it reached the caller unchanged.
  request.checkHead = [&seenStatus](const HttpsResponseHead& head) {
    seenStatus = head.status;
    if (head.hasField("set-cookie")) throw std::domain_error("cookie refused");
  };
  EXPECT_THROW(send(client, std::move(request)), std::domain_error);
  // Shows that the check itself ran and threw, with the status already filled in.
  EXPECT_EQ(seenStatus, 200);
}

TEST_F(HttpsClientTest, IdleAndTotalTimeOutsEndWithTimedOut) {
  // Idle: the server reads the request and says nothing.
  auto silent = serve([](LoopbackTlsServer::Connection& connection) {
    connection.readRequest();
    connection.stall();
  });
  // Total: a byte every 50 ms keeps the transfer from being idle, but not from being long.
  auto dribbling = serve([](LoopbackTlsServer::Connection& connection) {
    if (connection.readRequest().empty()) return;
    if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) return;
    // At 50 ms a byte the loop would last about 50 seconds, far beyond the total time-out under
    // test.
    for (int i = 0; i < 1000; ++i) {
      if (!connection.write("a")) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  // Connecting: TCP accepted, TLS never answered.
  auto [mute, mutePort] = loopbackSocket(true);
  const std::string muteUrl = "https://127.0.0.1:" + std::to_string(mutePort) + "/api/test";

  struct Case {
    std::string name;
    std::string address;
    co::Duration idle;
    co::Duration total;
  };
  HttpsClient client(trustingPrivateCa());
  // In each case the limit under test is the shorter one that can strike. The silent and the mute
  // peer hit 300 ms of idling long before 10 s in total. The dribbling peer leaves gaps of about
  // 50 ms, well under its idle limit of 1 s, so the total of 600 ms ends it after roughly a dozen
  // bytes.
  for (const Case& c : {Case{"idle", url(*silent), 300ms, 10s}, Case{"total", url(*dribbling), 1s, 600ms},
                        Case{"connect", muteUrl, 300ms, 10s}}) {
    SCOPED_TRACE(c.name);
    HttpsRequest request = get(c.address);
    // These override the client's own 10 s and 20 s for this request, so one client serves all
    // three cases.
    request.idleTimeout = c.idle;
    request.totalTimeout = c.total;
    EXPECT_EQ(failureCode(client, std::move(request)), static_cast<std::int64_t>(Code::timedOut));
  }
  // Stays open until the loop is done, because the "connect" case needs the port to keep accepting
  // TCP connections.
  close(mute);
}

TEST_F(HttpsClientTest, AClosedPortCannotBeConnected) {
  auto [probe, port] = loopbackSocket(false);
  close(probe);  // bound, never listening, now closed: nothing answers on this port
  HttpsClient client(trustingPrivateCa());
  // The loopback interface refuses the connection at once, so this ends as cannotConnectToHost and
  // not as a time-out.
  EXPECT_EQ(failureCode(client, get("https://127.0.0.1:" + std::to_string(port) + "/")),
            static_cast<std::int64_t>(Code::cannotConnectToHost));
}

TEST_F(HttpsClientTest, BrokenRepliesMapToTheirCodes) {
  struct Case {
    std::string name;
    std::string sent;
    Code expected;
  };
  // The first reply announces 100 bytes and delivers 10, so the connection ends in the middle of
  // the body. The last one ends before any status line. Both count as a lost connection, whereas
  // bytes that arrive but are not HTTP count as a bad response.
  for (const Case& c : {Case{"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                             Code::networkConnectionLost},
                        Case{"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", Code::badServerResponse},
                        Case{"nothing", "", Code::networkConnectionLost}}) {
    SCOPED_TRACE(c.name);
    auto server = serve([sent = c.sent](LoopbackTlsServer::Connection& connection) {
      if (!connection.readRequest().empty()) connection.write(sent);
    });
    HttpsClient client(trustingPrivateCa());
    EXPECT_EQ(failureCode(client, get(url(*server))), static_cast<std::int64_t>(c.expected));
  }
}

TEST_F(HttpsClientTest, AddressesThatAreNotHttpsFailWithoutNetwork) {
  HttpsClient client(trustingPrivateCa());
  // A well-formed address with another scheme is unsupportedURL; text that is no address at all is
  // badURL.
  EXPECT_EQ(failureCode(client, get("http://127.0.0.1:1/")), static_cast<std::int64_t>(Code::unsupportedURL));
  EXPECT_EQ(failureCode(client, get("not a url")), static_cast<std::int64_t>(Code::badURL));
}

// Cancelling the task or invalidating the client ends a transfer the server holds open.
TEST_F(HttpsClientTest, CancelAndInvalidateEndATransferInFlight) {
  auto server = serve([](LoopbackTlsServer::Connection& connection) {
    connection.readRequest();
    connection.stall();
  });
  for (bool invalidating : {false, true}) {
    SCOPED_TRACE(invalidating ? "invalidate" : "cancel");
    HttpsClient client(trustingPrivateCa());
    // The server outlives both passes, so its list of requests grows: the first pass waits for 1
    // request, the second for 2.
    const std::size_t requestsBefore = server->requests().size();
    std::int64_t code = 0;
    // Captures nothing; everything comes in as a parameter and so lives in the coroutine frame.
    // `https` and `out` are references, which is why the test runs the task to its end before they
    // go out of scope.
    auto body = [](HttpsClient& https, std::string address, std::int64_t& out) -> co::Task<void> {
      HttpsRequest request;
      request.url = std::move(address);
      try {
        co_await https.send(std::move(request));
      } catch (const UrlLoadingError& error) {
        out = error.code();
      }
    };
    co::TaskHandle handle = co::spawn(main_.get(), body(client, url(*server), code));
    // Runs the task up to its wait for the reply. From there the transport's thread carries the
    // request, so the wait below needs no main context.
    co::drain(main_.get());
    // Makes sure the server has the request, so what follows ends a transfer in flight and not one
    // still queued.
    ASSERT_TRUE(server->waitFor([&] { return server->requests().size() == requestsBefore + 1; }));
    if (invalidating) {
      client.invalidate();
    } else {
      // Reaches the transport through the task's stop token, whereas invalidate() cancels the ids
      // the client has listed as active. Either way the caller sees UrlLoadingError cancelled, not
      // co::CancellationError.
      handle.cancel();
    }
    // The outcome is delivered to the task on the main context, so that context has to run again
    // before `code` is set.
    co::iterateUntil(main_.get(), [&] { return handle.isFinished(); });
    EXPECT_EQ(code, static_cast<std::int64_t>(Code::cancelled));
    if (invalidating) {
      const int acceptedBefore = server->accepted();
      EXPECT_EQ(failureCode(client, get(url(*server))), static_cast<std::int64_t>(Code::cancelled));
      // An unchanged count shows that the later send was refused before it opened a connection.
      EXPECT_EQ(server->accepted(), acceptedBefore);
    }
  }
}

// The jar answers a cookie the shop set; a request with a Cookie field of its own sends
// exactly that field and keeps the reply's cookie out of the jar.
TEST_F(HttpsClientTest, AnExplicitCookieIsSentAloneAndTheJarIsLeftOut) {
  std::atomic<int> served{0};
  auto server = serve([&served](LoopbackTlsServer::Connection& connection) {
    if (connection.readRequest().empty()) return;
    // Gives every reply a cookie name of its own, reply1, reply2 and so on, so a later Cookie
    // field tells which replies were stored.
    const int number = ++served;
    connection.write(reply(200, "{}", "Set-Cookie: reply" + std::to_string(number) + "=1; Secure\r\n"));
  });
  // Collects the Cookie lines of a raw request. The match begins at the CRLF before the field, so
  // `at + 2` is the start of the line. The search resumes at the CRLF that ends it, since that one
  // may also introduce another Cookie line; two separate fields would therefore give two entries.
  auto cookieFields = [](const std::string& request) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while ((at = request.find("\r\nCookie:", at)) != std::string::npos) {
      const std::size_t end = request.find("\r\n", at + 2);
      found.push_back(request.substr(at + 2, end - at - 2));
      at = end;
    }
    return found;
  };
  HttpsClientConfiguration configuration = trustingPrivateCa();
  configuration.cookieJar = true;
  HttpsClient client(std::move(configuration));
  // The first request finds the jar empty and its reply stores reply1; the second sends reply1 and
  // its reply adds reply2.
  send(client, get(url(*server)));
  send(client, get(url(*server)));
  HttpsRequest explicitCookie = get(url(*server));
  explicitCookie.fields.push_back({"Cookie", "browser=2"});
  // Third request: its reply sets reply3, which must not show up in the fourth.
  send(client, std::move(explicitCookie));
  send(client, get(url(*server)));

  HttpsClient withoutJar(trustingPrivateCa());
  send(withoutJar, get(url(*server)));
  // The reply to the request before this one set a cookie, so an empty result for requests[5]
  // shows that nothing is kept without a jar.
  send(withoutJar, get(url(*server)));

  const std::vector<std::string> requests = server->requests();
  // Four requests from the client with the jar and two from the one without. Stops the test on a
  // mismatch, because the fixed indexes below rely on it.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_TRUE(cookieFields(requests[0]).empty());
  EXPECT_EQ(cookieFields(requests[1]), std::vector<std::string>{"Cookie: reply1=1"});
  EXPECT_EQ(cookieFields(requests[2]), std::vector<std::string>{"Cookie: browser=2"});
  // The jar's order is its own; the cookie of the explicit request's reply is not in it.
  const std::vector<std::string> fromJar = cookieFields(requests[3]);
  EXPECT_TRUE(fromJar == std::vector<std::string>{"Cookie: reply1=1; reply2=1"} ||
              fromJar == std::vector<std::string>{"Cookie: reply2=1; reply1=1"})
      << ::testing::PrintToString(fromJar);
  EXPECT_TRUE(cookieFields(requests[5]).empty());
}

TEST_F(HttpsClientTest, APostCarriesItsBodyAndFields) {
  auto server = serve(answerJson);
  HttpsClient client(trustingPrivateCa());
  HttpsRequest request = get(url(*server, "/api/enroll"));
  request.method = "POST";
  const std::string body = "{\"name\":\"Front desk\"}";
  request.body = std::vector<std::uint8_t>(body.begin(), body.end());
  request.fields = {{"Content-Type", "application/json"}, {"Origin", "https://127.0.0.1"}};
  EXPECT_EQ(send(client, std::move(request)).head.status, 200);
  // The raw text as the server received it; at() throws if no request was recorded.
  const std::string received = server->requests().at(0);
  // The request line carries the path alone, without scheme, host or port.
  EXPECT_TRUE(received.starts_with("POST /api/enroll HTTP/1.1\r\n")) << received;
  EXPECT_NE(received.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(received.find("\r\nOrigin: https://127.0.0.1\r\n"), std::string::npos);
  // The body must follow the blank line directly and end the request, so chunk sizes or trailing
  // bytes would fail here.
  EXPECT_TRUE(received.ends_with("\r\n\r\n" + body));
}

}  // namespace
}  // namespace tovel
