#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/httpclient/CurlHandles.h"
#include "host/internal/httpclient/HttpError.h"
#include "host/internal/httpclient/HttpMessage.h"
#include "host/internal/httpclient/TrustRoots.h"
#include "host/internal/netstack/TcpConnection.h"

namespace engine::httpclient {

enum class ProxyPolicy {
  environment,  // http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY and NO_PROXY as set
  none,         // never a proxy, whatever the environment says
};

enum class HttpVersion { http1_1, http2 };

// Opens the byte stream a request's connection runs over, in place of a socket to
// the URL's host and port.
using Dialer = std::function<common::Result<std::unique_ptr<netstack::TcpConnection>>(
    const common::Context& context, std::string_view host, std::uint16_t port)>;

struct HttpClientSettings {
  TrustRoots roots = TrustRoots::platform();
  ConnectionCheck connectionCheck;
  ProxyPolicy proxy = ProxyPolicy::environment;
  HttpVersion version = HttpVersion::http1_1;
  // Off: every request opens its own connection and closes it after.
  bool reuseConnections = false;
  long maxConnectionsPerHost = 16;
  std::chrono::seconds idleConnectionLimit{30};
  // Redirects are never followed; refused, a redirect is an error, else it is the reply.
  bool refuseRedirects = false;
  bool refuseCookies = false;
  std::chrono::milliseconds timeout{30000};
  Dialer dialer;
};

// An HTTPS client over libcurl: TLS 1.2 at least, verified chains, no redirects
// followed. Requests may run from many threads at once; each blocks its caller
// until its reply, an error, the client's time limit or the end of its context,
// which ends the request at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings);
  ~HttpClient();  // ends requests in flight and closes every connection
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  common::Result<HttpResponse> perform(const common::Context& context, const HttpRequest& request);

  // For requests that start later.
  void setTimeout(std::chrono::milliseconds timeout);
  void setConnectionCheck(ConnectionCheck check);
  void setDialer(Dialer dialer);

  struct Transfer;

 private:
  void run();
  void finish(Transfer& transfer, common::Error error);
  void finish(Transfer& transfer, CURLcode code);

  mutable std::mutex settingsMutex_;
  HttpClientSettings settings_;

  CurlMulti multi_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<Transfer*> incoming_;
  std::deque<Transfer*> cancelled_;
  std::vector<Transfer*> active_;
  std::thread worker_;
};

}  // namespace engine::httpclient
