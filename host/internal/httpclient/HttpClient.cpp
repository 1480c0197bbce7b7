/*
 * Performs HTTPS requests for blocking callers on one worker thread that drives a libcurl multi
 * handle. perform copies the settings, builds a Transfer on its own stack, queues it and waits;
 * run adds it to the multi handle and ends it through finish, which wakes the caller.
 * Cancellations reach the worker through a second queue. mutex_ guards the queues and the stop
 * flag, settingsMutex_ the settings, and each Transfer's mutex its outcome. Where two are held
 * together, mutex_ is taken before the transfer's.
 */
#include "host/internal/httpclient/HttpClient.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "common/AsciiCase.h"
#include "common/HttpFieldText.h"
#include "host/internal/httpclient/UnixBridge.h"

namespace engine::httpclient {

namespace {

// The connection check travels with the TLS context it was installed in, which a
// pooled connection keeps after its first request has ended.
int checkIndex() {
  // The index is registered once per process, since a value stored under one index is not found
  // under another. The callback runs when a context is freed; where no check was stored it gets
  // null, and deleting null does nothing.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<ConnectionCheck*>(pointer);  // owned by the context from here on
      });
  return index;
}

// This replaces OpenSSL's own verification, so it has to call X509_verify_cert itself. The check
// then sees only leaves whose chain has already passed.
int verifyChainThenCheck(X509_STORE_CTX* store, void* arg) {
  if (X509_verify_cert(store) != 1) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const auto& check = *static_cast<const ConnectionCheck*>(arg);
  if (leaf == nullptr || !check(leaf)) {
    // The chain was good, so the store still holds X509_V_OK. Without this the refusal would carry
    // no error.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

std::optional<std::pair<std::string, std::uint16_t>> hostAndPort(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::pair<std::string, std::uint16_t>> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string_view hostText(host);
    // An IPv6 literal comes back in brackets.
    if (hostText.size() > 2 && hostText.front() == '[' && hostText.back() == ']') {
      hostText = hostText.substr(1, hostText.size() - 2);
    }
    unsigned value = 0;
    std::string_view portText(port);
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (error == std::errc() && end == portText.data() + portText.size() && value > 0 && value <= 65535) {
      out.emplace(std::string(hostText), static_cast<std::uint16_t>(value));
    }
  }
  // Each failure above comes through here too. A part that was not fetched is still null, which
  // curl_free accepts.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

}  // namespace

void initCurl() {
  // A static local is initialised once, and threads that arrive meanwhile wait for it, so clients
  // may be made concurrently.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

// One request's state, shared by the caller and the worker. It lives on the stack of perform and
// refers to the caller's request, so the worker must not touch it once finish has released the
// caller.
struct HttpClient::Transfer {
  Transfer(const HttpClientSettings& chosen, const HttpRequest& asked, common::Context callerContext,
           common::Context limit)
      : settings(chosen), request(asked), caller(std::move(callerContext)), context(std::move(limit)) {}

  const HttpClientSettings settings;
  const HttpRequest& request;
  const common::Context caller;
  const common::Context context;  // the caller's, bounded by the client's time limit
  CurlEasy easy;
  CurlList headers;
  // Dialled by the caller; bridged by the worker, so that the bridge's listener lives
  // in the network namespace libcurl connects in.
  std::unique_ptr<netstack::TcpConnection> dialled;
  std::unique_ptr<UnixBridge> bridge;

  // Written by libcurl's callbacks on the worker thread.
  long headerStatus = 0;
  bool location = false;
  bool cookie = false;
  bool tooLarge = false;
  std::string contentType;
  halcyra::Bytes body;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<common::Error> error;

  // The reason a request stopped before libcurl finished it.
  common::Error whyEnded() const {
    // The caller's own reason comes first. If the caller's context is still live, only the
    // client's time limit can have ended the bounded one.
    if (auto ended = caller.err()) return *ended;
    return errors::timedOut;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static CURLcode onTlsContext(CURL* easy, void* context, void* self);
};

// Returning less than the given length makes libcurl stop with CURLE_WRITE_ERROR. The flag set
// before such a return tells finish which error to report.
std::size_t HttpClient::Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (halcyra::startsWithIgnoringAsciiCase(line, "http/")) {
    // A new response begins (after 1xx replies): only the final one counts.
    const auto space = line.find(' ');
    // "HTTP/1.1 200 OK" gives 200, as parsing stops at the space. A line without a number leaves
    // 0, which does not count as a final response.
    long status = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    transfer.headerStatus = status;
    transfer.location = false;
    transfer.cookie = false;
    transfer.contentType.clear();
    return length;
  }
  const bool final = transfer.headerStatus >= 200;
  if (halcyra::startsWithIgnoringAsciiCase(line, "set-cookie:")) {
    transfer.cookie = transfer.cookie || final;
    if (final && transfer.settings.refuseCookies) return 0;
  } else if (halcyra::startsWithIgnoringAsciiCase(line, "content-type:")) {
    transfer.contentType = std::string(halcyra::trimFieldText(line.substr(std::strlen("content-type:"))));
  } else if (halcyra::startsWithIgnoringAsciiCase(line, "location:")) {
    transfer.location = true;
  } else if (halcyra::startsWithIgnoringAsciiCase(line, "content-length:")) {
    const auto value = halcyra::trimFieldText(line.substr(std::strlen("content-length:")));
    // With a limit of 1000, an announced 1001 is refused and 1000 passes. A length that is not a
    // plain number is ignored here, and onBody still enforces the limit.
    std::uint64_t announced = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
    // Refused before a byte of the body is read.
    if (final && error == std::errc() && end == value.data() + value.size() &&
        announced > transfer.request.maxBodyBytes) {
      transfer.tooLarge = true;
      return 0;
    }
  }
  return length;
}

std::size_t HttpClient::Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  // The body never grows past the limit, so this subtraction cannot wrap, while adding the sizes
  // could. With a limit of 1000 and 900 bytes held, 100 more are taken and 101 refused.
  if (length > transfer.request.maxBodyBytes - transfer.body.size()) {
    transfer.tooLarge = true;
    return 0;
  }
  transfer.body.insert(transfer.body.end(), data, data + length);
  return length;
}

// libcurl calls this for a new TLS context before its handshake, and not for a request that reuses
// a pooled connection. An error returned here ends the request as tlsFailed.
CURLcode HttpClient::Transfer::onTlsContext(CURL*, void* context, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  auto* tls = static_cast<SSL_CTX*>(context);
  if (!transfer.settings.roots.installInto(tls)) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  // The check must see every certificate the server ever presents.
  SSL_CTX_set_options(tls, SSL_OP_NO_RENEGOTIATION);
  if (transfer.settings.connectionCheck) {
    auto check = std::make_unique<ConnectionCheck>(transfer.settings.connectionCheck);
    // Until this call succeeds the unique_ptr owns the check and deletes it on failure. Afterwards
    // the context owns it, so release below must give it up without deleting.
    if (SSL_CTX_set_ex_data(tls, checkIndex(), check.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set_cert_verify_callback(tls, verifyChainThenCheck, check.release());
  }
  return CURLE_OK;
}

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {
  initCurl();
  multi_.reset(curl_multi_init());
  if (settings_.reuseConnections) {
    // The first cap makes further transfers to the same host wait for a connection. The second
    // limits how many connections stay cached, over all hosts together.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, settings_.maxConnectionsPerHost);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, settings_.maxConnectionsPerHost);
  }
  // The worker uses the multi handle at once, so it starts last.
  worker_ = std::thread([this] { run(); });
}

// The worker ends the remaining transfers before it exits, but their callers still lock mutex_ on
// the way out of perform. The client must therefore outlive every call of perform.
HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_.get());
  worker_.join();
}

void HttpClient::setTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(settingsMutex_);
  settings_.timeout = timeout;
}

// Requests under way keep their copy of the settings, and a pooled connection keeps the check it
// was opened with. The new check applies to connections opened by later requests.
void HttpClient::setConnectionCheck(ConnectionCheck check) {
  std::lock_guard lock(settingsMutex_);
  settings_.connectionCheck = std::move(check);
}

void HttpClient::setDialer(Dialer dialer) {
  std::lock_guard lock(settingsMutex_);
  settings_.dialer = std::move(dialer);
}

common::Result<HttpResponse> HttpClient::perform(const common::Context& context, const HttpRequest& request) {
  HttpClientSettings settings;
  {
    std::lock_guard lock(settingsMutex_);
    settings = settings_;
  }
  Transfer transfer(settings, request, context, context.withTimeout(settings.timeout));
  if (transfer.context.done()) return transfer.whyEnded();

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return errors::unreachable;
  transfer.easy.reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // No built-in bundle: the roots come from the TLS context callback alone.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, Transfer::onTlsContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
  // A resumed TLS session sends no certificate, so the connection check would have nothing to look
  // at. Without the cache each new connection makes a full handshake.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Keeps a proxy's reply to CONNECT away from onHeader, which would take its status and headers
  // for the server's.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // run gets back from a finished easy handle to its Transfer through this pointer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   settings.version == HttpVersion::http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                                          : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (settings.proxy == ProxyPolicy::none) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  // A dialled connection reaches libcurl through a bridge that belongs to this one request, so it
  // is neither taken from the pool nor left there.
  if (settings.reuseConnections && !settings.dialer) {
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idleConnectionLimit.count()));
  } else {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (request.method == Method::post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The size is given explicitly because the body may contain zero bytes. POSTFIELDS does not
    // copy, so request.body must stay unchanged until the transfer ends, which the wait below
    // ensures.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  } else if (!request.body.empty()) {
    return errors::invalidRequest;
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // A line break would end this header and begin another, and a colon would move the end of the
    // name. The list has no owner yet at this point and is freed by hand.
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(headers);
      return errors::invalidRequest;
    }
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // Never wait for a 100 Continue that the server may not send.
  headers = curl_slist_append(headers, "Expect:");
  transfer.headers.reset(headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (settings.dialer) {
    auto target = hostAndPort(request.url);
    if (!target) return errors::invalidRequest;
    // Dialling blocks the calling thread and not the worker, so a slow dial does not hold up other
    // requests.
    auto connection = settings.dialer(transfer.context, target->first, target->second);
    if (!connection) return transfer.context.done() ? transfer.whyEnded() : errors::unreachable;
    transfer.dialled = std::move(connection).value();
  }

  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the push: the request is either refused here or still seen by
    // the worker's last pass, so no caller waits for ever.
    if (stopping_) return errors::unreachable;
    incoming_.push_back(&transfer);
  }
  curl_multi_wakeup(multi_.get());
  {
    // The callback may run on another thread, so it only queues the transfer. Removing the easy
    // handle is left to the worker, which alone drives the multi handle.
    auto registration = transfer.context.onDone([this, &transfer] {
      {
        std::lock_guard lock(mutex_);
        cancelled_.push_back(&transfer);
      }
      curl_multi_wakeup(multi_.get());
    });
    std::unique_lock lock(transfer.mutex);
    transfer.finished.wait(lock, [&] { return transfer.done; });
  }
  {
    // The cancel callback may have queued the transfer after it had finished.
    std::lock_guard lock(mutex_);
    // A pointer left behind would outlive this stack frame and could match a later transfer at the
    // same address.
    std::erase(cancelled_, &transfer);
  }
  if (transfer.error) return *transfer.error;

  HttpResponse response;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // Starts at a value other than X509_V_OK, so that a failed query does not count as verified.
  long verifyResult = -1;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  const char* scheme = nullptr;
  curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
  response.verifiedTls = verifyResult == X509_V_OK && scheme != nullptr && halcyra::startsWithIgnoringAsciiCase(scheme, "https");
  if (settings.refuseCookies && transfer.cookie) return errors::cookieRefused;
  // A 3xx response without a Location header, such as 304, is returned to the caller like any
  // other.
  if (settings.refuseRedirects && response.status >= 300 && response.status < 400 && transfer.location) {
    return errors::redirectRefused;
  }
  response.contentType = std::move(transfer.contentType);
  response.body = std::move(transfer.body);
  return response;
}

void HttpClient::finish(Transfer& transfer, common::Error error) {
  std::lock_guard lock(transfer.mutex);
  transfer.error = error;
  transfer.done = true;
  // Notified with the lock held: the waiting caller destroys the Transfer soon after it sees done,
  // and it cannot see that before this function lets go.
  transfer.finished.notify_all();
}

void HttpClient::finish(Transfer& transfer, CURLcode code) {
  std::lock_guard lock(transfer.mutex);
  switch (code) {
    case CURLE_OK:
      break;
    // This code stands for a callback that refused its data. Without a flag from onHeader or
    // onBody the cause is unknown and counts as unreachable.
    case CURLE_WRITE_ERROR:
      if (transfer.tooLarge) {
        transfer.error = errors::bodyTooLarge;
      } else if (transfer.cookie) {
        transfer.error = errors::cookieRefused;
      } else {
        transfer.error = errors::unreachable;
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      transfer.error = errors::timedOut;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      transfer.error = errors::tlsFailed;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      transfer.error = errors::invalidRequest;
      break;
    default:
      transfer.error = errors::unreachable;
      break;
  }
  transfer.done = true;
  transfer.finished.notify_all();
}

// Each round takes over the queues under the lock, lets libcurl work without it, hands out results
// and then sleeps until something happens.
void HttpClient::run() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // New transfers are handled before cancelled ones. In the other order, a request cancelled
      // before it was started would not be found in active_, and its cancellation would be lost.
      for (Transfer* transfer : incoming_) {
        if (transfer->dialled) {
          auto bridge = UnixBridge::open(std::move(transfer->dialled));
          if (!bridge) {
            finish(*transfer, bridge.error());
            continue;
          }
          transfer->bridge = std::move(bridge).value();
          // libcurl connects to this socket instead of the URL's host, while TLS and the Host
          // header still use the name from the URL.
          curl_easy_setopt(transfer->easy.get(), CURLOPT_ABSTRACT_UNIX_SOCKET, transfer->bridge->name().c_str());
        }
        if (curl_multi_add_handle(multi_.get(), transfer->easy.get()) == CURLM_OK) {
          active_.push_back(transfer);
        } else {
          finish(*transfer, errors::unreachable);
        }
      }
      incoming_.clear();
      for (Transfer* transfer : cancelled_) {
        // A transfer that has already finished is not in active_, so a late cancellation has no
        // effect. The pointer is only compared until it is found there.
        if (auto found = std::find(active_.begin(), active_.end(), transfer); found != active_.end()) {
          curl_multi_remove_handle(multi_.get(), transfer->easy.get());
          active_.erase(found);
          finish(*transfer, transfer->whyEnded());
        }
      }
      cancelled_.clear();
    }
    int running = 0;
    // libcurl's callbacks run inside this call and write to the Transfer without a lock. The
    // caller reads those fields only after finish has passed through the transfer's mutex.
    curl_multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      // The result is copied first, because removing the handle invalidates the message.
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_.get(), message->easy_handle);
      std::lock_guard lock(mutex_);
      std::erase(active_, transfer);
      finish(*transfer, code);
    }
    // Sleeps until a socket is ready, curl_multi_wakeup is called or a second has passed. A wakeup
    // that comes just before this call is not lost: it makes the call return at once.
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }
  // Releases the callers still waiting at shutdown. Active handles leave the multi handle first,
  // since their callers clean them up once woken; queued ones were never added to it.
  std::lock_guard lock(mutex_);
  for (Transfer* transfer : active_) {
    curl_multi_remove_handle(multi_.get(), transfer->easy.get());
    finish(*transfer, errors::unreachable);
  }
  for (Transfer* transfer : incoming_) finish(*transfer, errors::unreachable);
  active_.clear();
  incoming_.clear();
}

}  // namespace engine::httpclient
