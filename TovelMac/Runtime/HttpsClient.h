#pragma once

// HTTPS requests for the application half, over libcurl on one transport thread per
// process, awaited by tasks on the main context:
//
//   HttpsClientConfiguration configuration;
//   configuration.cookieJar = true;                       // in memory, this client only
//   configuration.trust = [&trust](const ServerTrust& peer) { return trust.evaluate(peer); };
//   HttpsClient client(std::move(configuration));
//
//   HttpsRequest request;
//   request.url = origin + "/api/devices";
//   request.maxBodyBytes = 131072;                        // one byte more ends the transfer
//   request.checkHead = [](const HttpsResponseHead& head) { if (head.hasField("Set-Cookie")) throw ...; };
//   HttpsResponse reply = co_await client.send(std::move(request));
//   client.invalidate();                                  // ends transfers; later sends fail at once
//
// TLS 1.2 at least; no redirect is followed (a 3xx is the reply); every request runs on
// a fresh connection with a full handshake, so the trust hook judges each one before
// any request byte is sent. Failures of the loading are UrlLoadingError; what a head
// check throws reaches the caller unchanged; a body over its cap is HttpsBodyTooLarge.
// Cancelling the awaiting task ends the transfer with UrlLoadingError cancelled.
// A request that carries its own "Cookie" field runs without the jar: that field is
// sent as it is, alone, and the reply's cookies are not stored.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/Runtime/UrlLoadingError.h"
#include "common/OpenSSLHandles.h"

namespace tovel {

struct HttpHeaderField {
  std::string name;
  std::string value;
};

struct HttpsResponseHead {
  long status = 0;
  std::vector<HttpHeaderField> fields;

  // The first value of a field, its name compared without regard to case.
  std::optional<std::string> field(std::string_view name) const;
  bool hasField(std::string_view name) const { return field(name).has_value(); }
  // The announced length; none when absent or not a plain decimal number.
  std::optional<std::uint64_t> contentLength() const;
};

struct HttpsResponse {
  HttpsResponseHead head;
  std::vector<std::uint8_t> body;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeaderField> fields;
  std::optional<std::vector<std::uint8_t>> body;
  // In place of the client's time-outs, for this request.
  std::optional<co::Duration> idleTimeout;
  std::optional<co::Duration> totalTimeout;
  // Runs on the transport's thread as soon as the head has arrived, before any body
  // byte is kept; what it throws ends the transfer and is thrown to the caller.
  std::function<void(const HttpsResponseHead&)> checkHead;
  std::optional<std::size_t> maxBodyBytes;
};

class HttpsBodyTooLarge : public std::runtime_error {
 public:
  HttpsBodyTooLarge() : std::runtime_error("the reply body is larger than allowed") {}
};

// What the peer presented during the handshake.
struct ServerTrust {
  std::string host;                         // the request's host, an IPv6 literal without brackets
  std::vector<halcyra::X509Handle> chain;   // as the peer sent it, leaf first
};

// Called on the transport's thread during the handshake; true accepts the peer. A
// refusal ends the request with UrlLoadingError cancelled, as a cancelled trust
// challenge does. It may still run shortly after its client is gone (a transfer ends
// on the transport's thread), so it holds what it uses by shared pointer.
using TrustHook = std::function<bool(const ServerTrust&)>;

struct HttpsClientConfiguration {
  bool cookieJar = false;
  // Longest wait for the next byte (connecting included), and for the whole request.
  co::Duration idleTimeout = std::chrono::seconds(60);
  co::Duration totalTimeout = std::chrono::hours(24 * 7);
  // Replaces the standard verification when set.
  TrustHook trust;
  // Roots of the standard verification; empty: the system's.
  std::string caFile;
  // The proxies that http_proxy, https_proxy and no_proxy name.
  bool environmentProxy = true;
};

class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientConfiguration configuration);
  ~HttpsClient();  // invalidates
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  co::Task<HttpsResponse> send(HttpsRequest request);

  // Ends every transfer in flight with UrlLoadingError cancelled; every later send
  // fails the same way at once, without touching the network. From any thread.
  void invalidate();
  bool isInvalidated() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovel
