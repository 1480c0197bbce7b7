/*
 * Carries one request on a libcurl easy handle and turns its end into one HttpsOutcome. The
 * constructor checks the address and sets the options, giving libcurl the transfer's own address
 * as callback data, so the object must not move while the handle lives. As the transport drives
 * the handle, onHeader builds the head, onBody collects the body, and verifyPeer asks the client's
 * trust hook if one is set. A callback that stops the transfer leaves its reason in aborted_ or
 * trustRefused_, which errorFor reads ahead of libcurl's result code. finish or fail then resolves
 * the reply slot.
 */
#include "TovelMac/Runtime/HttpsTransfer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "common/AsciiCase.h"
#include "common/HttpFieldText.h"

namespace tovel {

namespace {

using Code = UrlLoadingError::Code;

// Gives at least 1, because libcurl reads 0 as no limit or as its own default: 400 microseconds
// count as 0 and become 1. The upper bound fits a 32-bit long.
long milliseconds(std::chrono::nanoseconds duration) {
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return static_cast<long>(std::clamp<long long>(count, 1, 0x7fffffff));
}

// The host of an https URL, brackets of an IPv6 literal removed.
std::string httpsHost(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter<curl_url_cleanup>> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw UrlLoadingError(Code::badURL);
  }
  char* scheme = nullptr;
  char* host = nullptr;
  const bool https = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                     std::string_view(scheme) == "https";
  const bool hasHost = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0';
  // Copied before both strings are freed, so the throws below leak nothing. An http address parses
  // and ends in unsupportedURL, while text that does not parse has already ended in badURL.
  std::string out = hasHost ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (!https) throw UrlLoadingError(Code::unsupportedURL);
  if (!hasHost) throw UrlLoadingError(Code::badURL);
  // "[::1]" has five characters, so substr(1, 3) leaves "::1", the form the trust hook receives.
  if (out.size() > 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

}  // namespace

// When a reply repeats a field, the first one wins; the others remain in fields.
std::optional<std::string> HttpsResponseHead::field(std::string_view name) const {
  for (const HttpHeaderField& entry : fields) {
    if (halcyra::equalIgnoringAsciiCase(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

// Gives a number only if the entire text is digits that fit 64 bits: "120" gives 120, while "120
// bytes", "-1" and "5, 5" give nullopt.
std::optional<std::uint64_t> HttpsResponseHead::contentLength() const {
  const std::optional<std::string> text = field("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

HttpsClient::State::State(HttpsClientConfiguration settings) : configuration(std::move(settings)) {
  // Without a jar, cookies stays null, and the transfer's constructor tests for that before
  // sharing it.
  if (configuration.cookieJar) {
    cookies.reset(curl_share_init());
    curl_share_setopt(cookies.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
}

// host_ is derived from request_.url, so request_ must stay declared before it. A bad address
// throws here before an easy handle exists, and leaves done unresolved.
HttpsTransfer::HttpsTransfer(std::uint64_t id, std::shared_ptr<HttpsClient::State> client, HttpsRequest request,
                             co::ReplySlot<HttpsOutcome> done)
    : id_(id), client_(std::move(client)), request_(std::move(request)), done_(std::move(done)),
      host_(httpsHost(request_.url)), easy_(curl_easy_init()) {
  const HttpsClientConfiguration& settings = client_->configuration;
  const co::Duration idle = request_.idleTimeout.value_or(settings.idleTimeout);
  const co::Duration total = request_.totalTimeout.value_or(settings.totalTimeout);
  idleTimeout_ = std::chrono::duration_cast<Clock::duration>(idle);
  CURL* easy = easy_.get();
  // The transport finds the transfer of a finished handle through this pointer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A redirect comes back as an ordinary 3xx response, so host_ remains the host of the whole
  // transfer.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A fresh connection and no resumed session: every request gets a full handshake,
  // and with it a trust decision.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(idle));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(total));
  if (!settings.environmentProxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // Otherwise the header lines of a proxy's CONNECT reply would reach onHeader, which would take
  // them for the complete head and then skip the server's real one as trailers.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (settings.trust) {
    // The hook decides instead of the standard verification; host names included.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &HttpsTransfer::onTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  } else {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str());
  }

  bool explicitCookie = false;
  curl_slist* fields = nullptr;
  for (const HttpHeaderField& entry : request_.fields) {
    if (halcyra::equalIgnoringAsciiCase(entry.name, "Cookie")) explicitCookie = true;
    // curl_slist_append copies the text, so the temporary string may go at once.
    fields = curl_slist_append(fields, (entry.name + ": " + entry.value).c_str());
  }
  // No "Expect: 100-continue" pause before a body.
  fields = curl_slist_append(fields, "Expect:");
  fields_.reset(fields);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields_.get());
  // The jar would add its cookies as a second Cookie field beside an explicit one.
  if (client_->cookies && !explicitCookie) {
    curl_easy_setopt(easy, CURLOPT_SHARE, client_->cookies.get());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }

  if (request_.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
    // libcurl keeps this pointer without copying the bytes, so request_.body must stay unchanged
    // until the transfer ends. The size is set separately because a body may contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body->data());
  }
  // This replaces only the verb: a PUT with a body still goes out through the POST options above.
  if (request_.method != "GET" && request_.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  } else if (request_.method == "POST" && !request_.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpsTransfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpsTransfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // libcurl calls the progress function only while NOPROGRESS is off.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpsTransfer::onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
}

// libcurl passes one header line per call, without a terminating zero. Returning anything but the
// line's length makes it abort the transfer.
std::size_t HttpsTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<HttpsTransfer*>(self);
  const std::size_t length = size * count;
  transfer.touched();
  if (transfer.headComplete_) return length;  // trailers
  const std::string_view line(data, length);
  HttpsResponseHead& head = transfer.response_.head;
  if (line.starts_with("HTTP/")) {
    // Each status line starts an empty head, so fields of an interim reply do not leak into the
    // final one.
    head = HttpsResponseHead();
    const std::size_t space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the space is at index 8, so the three characters from index 9
      // are "404". If they are not a number, status stays 0.
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    head.status = status;
    return length;
  }
  if (halcyra::trimFieldText(line).empty()) {
    // An interim reply (100 Continue) is followed by the real head.
    if (head.status >= 100 && head.status < 200) return length;
    transfer.headComplete_ = true;
    if (transfer.request_.checkHead) {
      try {
        transfer.request_.checkHead(head);
      } catch (...) {
        // An exception must not unwind through libcurl's C frames, so it is kept for errorFor and
        // the 0 returned below stops the transfer before any body is stored.
        transfer.aborted_ = std::current_exception();
        return 0;
      }
    }
    return length;
  }
  // Split at the first colon only, so a value such as "10:20:30" stays whole. A line without a
  // colon is dropped.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    head.fields.push_back({std::string(halcyra::trimFieldText(line.substr(0, colon))), std::string(halcyra::trimFieldText(line.substr(colon + 1)))});
  }
  return length;
}

std::size_t HttpsTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<HttpsTransfer*>(self);
  const std::size_t length = size * count;
  transfer.touched();
  std::vector<std::uint8_t>& body = transfer.response_.body;
  // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes stored, 2 are left: a chunk of 2 is appended, a chunk of 3 ends the transfer with none
  // of it stored.
  if (transfer.request_.maxBodyBytes && length > *transfer.request_.maxBodyBytes - body.size()) {
    transfer.aborted_ = std::make_exception_ptr(HttpsBodyTooLarge());
    return 0;
  }
  body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
  return length;
}

int HttpsTransfer::onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<HttpsTransfer*>(self);
  // libcurl also calls this while nothing moves, so only a changed count may postpone the idle
  // deadline. This is also how sent body bytes count as activity.
  if (downloaded != transfer.downloaded_ || uploaded != transfer.uploaded_) {
    transfer.downloaded_ = downloaded;
    transfer.uploaded_ = uploaded;
    transfer.touched();
  }
  return 0;
}

CURLcode HttpsTransfer::onTlsContext(CURL*, void* context, void* self) {
  // Replaces OpenSSL's entire chain verification for this context; self arrives as the second
  // argument of verifyPeer.
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &HttpsTransfer::verifyPeer, self);
  return CURLE_OK;
}

// Runs during the handshake on the transport's thread, so a slow trust hook holds up the other
// transfers too. Returning 1 lets the handshake go on, 0 ends it.
int HttpsTransfer::verifyPeer(X509_STORE_CTX* store, void* self) {
  auto& transfer = *static_cast<HttpsTransfer*>(self);
  ServerTrust peer;
  peer.host = transfer.host_;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The store only lends its certificates, so each one put in the chain needs a reference of its
  // own. The leaf goes first.
  if (leaf != nullptr && X509_up_ref(leaf) == 1) peer.chain.emplace_back(leaf);
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* certificate = sk_X509_value(sent, i);
      // The certificates sent by the server normally include the leaf, which must not appear
      // twice.
      if (certificate == leaf || X509_up_ref(certificate) != 1) continue;
      peer.chain.emplace_back(certificate);
    }
  }
  bool accepted = false;
  try {
    // An empty chain is refused without asking the hook, and a hook that throws counts as a
    // refusal.
    accepted = !peer.chain.empty() && transfer.client_->configuration.trust(peer);
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    transfer.trustRefused_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

std::exception_ptr HttpsTransfer::errorFor(CURLcode result) const {
  // Our own reasons come first, since libcurl reports a stopped callback only as a general write
  // or handshake error.
  if (aborted_) return aborted_;
  if (trustRefused_) return std::make_exception_ptr(UrlLoadingError(Code::cancelled, "server trust refused"));
  const std::string detail = errorText_[0] != '\0' ? std::string(errorText_) : curl_easy_strerror(result);
  auto error = [&](Code code) { return std::make_exception_ptr(UrlLoadingError(code, detail)); };
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return error(Code::cannotFindHost);
    case CURLE_COULDNT_CONNECT: {
      // The system's error number separates a machine without a network route from a host that
      // does not answer.
      long osError = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osError);
      return error(osError == ENETUNREACH || osError == ENETDOWN ? Code::notConnectedToInternet
                                                                  : Code::cannotConnectToHost);
    }
    // Covers the connect and total limits; the transport reports its idle time-out through fail.
    case CURLE_OPERATION_TIMEDOUT:
      return error(Code::timedOut);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return error(Code::networkConnectionLost);
    case CURLE_PEER_FAILED_VERIFICATION:
      return error(Code::serverCertificateUntrusted);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
      return error(Code::secureConnectionFailed);
    // The scheme was checked before the transfer began, so this is libcurl refusing a
    // reply without an HTTP status line.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return error(Code::badServerResponse);
    case CURLE_URL_MALFORMAT:
      return error(Code::badURL);
    // Includes CURLE_FAILED_INIT, which the transport passes when a handle cannot be added.
    default:
      return error(Code::unknown);
  }
}

// Success means that a complete reply arrived, whatever its status: a 404 is a response too. Call
// it once, as response_ is moved out.
void HttpsTransfer::finish(CURLcode result) {
  if (result == CURLE_OK) {
    done_.resolve(HttpsOutcome(std::move(response_)));
  } else {
    done_.resolve(HttpsOutcome(errorFor(result)));
  }
}

void HttpsTransfer::fail(std::exception_ptr error) { done_.resolve(HttpsOutcome(std::move(error))); }

}  // namespace tovel
