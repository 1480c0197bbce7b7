/*
 * Runs a shop's console in a WebKit view and answers the engine's signals for navigation, TLS
 * failures, credentials and downloads. A load that fails on its certificate goes to the shop's
 * trust, and a chain that passes is allowed and loaded again; a committed page is judged once
 * more. A download gets an entry in downloads_, which lives from its start to its finished signal
 * and takes its destination from the save panel. The closing_ flag steers nearly all of this: once
 * close() sets it, handlers refuse new work and report nothing. Late asynchronous answers find the
 * browser through self_.
 */
#include "TovelMac/ShopBrowser/ShopBrowser.h"

#include <cerrno>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "TovelMac/Runtime/GAsync.h"
#include "TovelMac/Runtime/GLibError.h"
#include "TovelMac/ShopBrowser/AnchorlessTlsEnvironment.h"
#include "TovelMac/ShopBrowser/SessionCookieHeader.h"

namespace tovel {
namespace {

constexpr const char* savedText = "Download saved.";
constexpr const char* keptExistingText = "Download canceled. Choose a new filename to keep an existing file.";
constexpr const char* failedText = "The download did not complete. Try again while connected.";
// A chain longer than this is a loop in the issuer links, not a real chain.
constexpr int longestChain = 16;

// Gives the host without its port, which is the form that both the trust and the engine's
// allowance take here. An address that does not parse, or has no host, such as about:blank, gives
// none.
std::optional<std::string> hostOf(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  gchar* host = nullptr;
  if (!g_uri_split(uri, G_URI_FLAGS_NONE, nullptr, nullptr, &host, nullptr, nullptr, nullptr, nullptr, nullptr) ||
      host == nullptr) {
    return std::nullopt;
  }
  std::string text(host);
  g_free(host);
  return text;
}

std::optional<std::string> text(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The certificates the server sent, leaf first, as the trust wants them.
ShopPeerChain peerChain(GTlsCertificate* leaf) {
  ShopPeerChain chain;
  // The walk ends at a certificate without an issuer, at sixteen entries, or at one whose DER
  // bytes cannot be read. A chain cut short in this way is still handed on, and the trust decides
  // about it. A null leaf gives an empty chain.
  for (GTlsCertificate* certificate = leaf; certificate != nullptr && chain.size() < longestChain;
       certificate = g_tls_certificate_get_issuer(certificate)) {
    GByteArray* der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    if (der == nullptr) break;
    chain.emplace_back(der->data, der->data + der->len);
    g_byte_array_unref(der);
  }
  return chain;
}

std::string lastPathComponent(const char* suggested) {
  // Keeps a suggested name from carrying directories into the panel: "a/b/report.bin" becomes
  // "report.bin". A null suggestion, or one that ends in a slash, gives an empty name.
  const std::string name = suggested != nullptr ? suggested : "";
  const auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Anything at the path, a dangling link or one we may not look at included.
bool somethingExistsAt(const std::string& path) {
  struct stat status {};
  // Only ENOENT counts as free, so an lstat that fails for lack of permission counts as occupied.
  // A path whose parent directory is missing also gives ENOENT and passes as free.
  return lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// In GTK 4 windows and boxes keep their own record of their children, so the view has to leave
// through their functions. A bare unparent is for parents of other kinds.
void detachFromParent(GtkWidget* view) {
  GtkWidget* parent = gtk_widget_get_parent(view);
  if (parent == nullptr) return;
  if (GTK_IS_WINDOW(parent)) {
    gtk_window_set_child(GTK_WINDOW(parent), nullptr);
  } else if (GTK_IS_BOX(parent)) {
    gtk_box_remove(GTK_BOX(parent), view);
  } else {
    gtk_widget_unparent(view);
  }
}

// Owns the list that the cookie manager hands over.
class CookieList {
 public:
  explicit CookieList(GList* cookies) : cookies_(cookies) {}
  // The moved-from object is left with a null list, which its destructor frees as a no-op, so the
  // cookies are freed exactly once.
  CookieList(CookieList&& other) noexcept : cookies_(std::exchange(other.cookies_, nullptr)) {}
  CookieList& operator=(CookieList&&) = delete;
  ~CookieList() { g_list_free_full(cookies_, reinterpret_cast<GDestroyNotify>(soup_cookie_free)); }
  GList* get() const { return cookies_; }

 private:
  GList* cookies_;
};

}  // namespace

// Holds its own reference to the engine's download for as long as the entry exists. The destructor
// matches the handlers by function because their data is the browser, which the entry does not
// know. They must go, as the save panel's callback can keep the download alive after the entry and
// even after the browser.
struct ShopBrowser::Download {
  explicit Download(WebKitDownload* object) : download(WEBKIT_DOWNLOAD(g_object_ref(object))) {}
  ~Download() {
    g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&ShopBrowser::decideDestination), nullptr);
    g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&ShopBrowser::downloadFailed), nullptr);
    g_signal_handlers_disconnect_matched(download, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&ShopBrowser::downloadFinished), nullptr);
    g_object_unref(download);
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  WebKitDownload* download;
  // Cancelled by the browser because it got no file: it reports nothing further.
  bool refused = false;
  // Set by downloadFailed and read by downloadFinished: the engine sends "finished" after "failed"
  // too, so the status text is chosen only at the end.
  bool failed = false;
  // Resolved by downloadFinished; close() waits on it.
  co::ReplySlot<bool> ended;
};

// The members are initialised in the order of their declaration, and that order matters: siteID_
// is read before the setup is moved into trust_, and policy_ takes the origin from trust_ because
// the setup has been moved from by then.
ShopBrowser::ShopBrowser(ShopBootstrap setup, std::shared_ptr<SavePanel> savePanel)
    : siteID_(setup.siteID),
      trust_(std::move(setup)),
      policy_(trust_.setup().httpsOrigin),
      savePanel_(std::move(savePanel)),
      self_(std::make_shared<ShopBrowser*>(this)) {
  shareAnchorlessTlsWithSandbox(webkit_web_context_get_default());
  session_ = webkit_network_session_new_ephemeral();
  // Failing is what hands every untrusted chain to the shop's trust.
  webkit_network_session_set_tls_errors_policy(session_, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  // The session can be given to a view only at construction, hence g_object_new. The sunk
  // reference below keeps the view valid after it has left its parent.
  webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session_, nullptr));
  g_object_ref_sink(webView_);
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(&ShopBrowser::decidePolicy), this);
  g_signal_connect(webView_, "load-failed-with-tls-errors", G_CALLBACK(&ShopBrowser::tlsErrors), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(&ShopBrowser::loadChanged), this);
  g_signal_connect(webView_, "authenticate", G_CALLBACK(&ShopBrowser::authenticate), this);
  g_signal_connect(session_, "download-started", G_CALLBACK(&ShopBrowser::downloadStarted), this);
}

// Clearing the pointer in self_ first turns late answers away. The handlers are disconnected
// before the references are dropped, because a window may still hold the view and its signals
// would otherwise reach a destroyed browser.
ShopBrowser::~ShopBrowser() {
  *self_ = nullptr;
  downloads_.clear();
  g_signal_handlers_disconnect_by_data(webView_, this);
  g_signal_handlers_disconnect_by_data(session_, this);
  for (GTlsCertificate* certificate : allowedCertificates_) g_object_unref(certificate);
  g_object_unref(webView_);
  g_object_unref(session_);
}

void ShopBrowser::load() {
  if (closing_) return;
  webkit_web_view_load_uri(webView_, trust_.setup().httpsOrigin.c_str());
}

// Answers every decision itself and returns TRUE, so the engine's default handling never runs. The
// verdict starts as cancel. The blank page is let through as a response while closing_ or
// blanking_ is set, which is when the browser loads it itself.
gboolean ShopBrowser::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  auto& browser = *static_cast<ShopBrowser*>(data);
  NavigationVerdict verdict = NavigationVerdict::cancel;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
    const auto url = text(response != nullptr ? webkit_uri_response_get_uri(response) : nullptr);
    const bool blankPage = url && *url == "about:blank" && (browser.closing_ || browser.blanking_);
    verdict = blankPage ? NavigationVerdict::allow
                        : browser.policy_.forResponse(browser.closing_, url,
                                                      webkit_response_policy_decision_is_mime_type_supported(responseDecision));
  } else {
    // Decisions about new windows arrive here as well; they have the same decision type as plain
    // navigations and follow the same rule.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const auto url = text(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
    // This engine turns a link that asks for a download into one by itself, after the
    // response; the destination rule still applies then.
    verdict = browser.policy_.forAction(browser.closing_, browser.blanking_, url, false);
  }
  switch (verdict) {
    case NavigationVerdict::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::download:
      webkit_policy_decision_download(decision);
      break;
    case NavigationVerdict::cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// Returning FALSE leaves the load failed, and TRUE says that it was handled here. The chain is
// judged before the certificate is remembered or allowed, so one that the trust rejects changes
// nothing in the session.
gboolean ShopBrowser::tlsErrors(WebKitWebView*, gchar* failingURI, GTlsCertificate* certificate, GTlsCertificateFlags,
                                gpointer data) {
  auto& browser = *static_cast<ShopBrowser*>(data);
  if (browser.closing_ || certificate == nullptr) return FALSE;
  const auto host = hostOf(failingURI);
  if (!host || !browser.trust_.evaluate(peerChain(certificate), *host)) return FALSE;
  // Ends a reload loop: the first failure allows the certificate and loads again, and if the same
  // certificate fails a second time it is found here and the failure stands.
  for (GTlsCertificate* allowed : browser.allowedCertificates_) {
    if (g_tls_certificate_is_same(allowed, certificate)) return FALSE;
  }
  browser.allowedCertificates_.push_back(G_TLS_CERTIFICATE(g_object_ref(certificate)));
  webkit_network_session_allow_tls_certificate_for_host(browser.session_, certificate, host->c_str());
  // The exception travels to the network process on its own; a load sent at once can
  // overtake it there and fail again. Any reply of that process comes after the
  // exception has landed, so the load goes again once one is back (never inside this
  // signal, which races with the end of the failed load).
  webkit_cookie_manager_get_all_cookies(webkit_network_session_get_cookie_manager(browser.session_), nullptr,
                                        &ShopBrowser::reloadOnceAllowed,
                                        new PendingReload{browser.self_, std::string(failingURI)});
  return TRUE;
}

// Only the arrival of the reply matters, not the cookies in it. A failed fetch gives a null list
// and the load still goes again, unless the browser has gone or is closing.
void ShopBrowser::reloadOnceAllowed(GObject* manager, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PendingReload> pending(static_cast<PendingReload*>(data));
  GList* cookies = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, nullptr);
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  const auto alive = pending->owner.lock();
  if (!alive || *alive == nullptr || (*alive)->closing_) return;
  webkit_web_view_load_uri((*alive)->webView_, pending->uri.c_str());
}

// The commit of about:blank ends the blanking that blank() began; any other committed page has its
// certificate judged.
void ShopBrowser::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& browser = *static_cast<ShopBrowser*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(browser.webView_);
  if (uri != nullptr && std::string_view(uri) == "about:blank") {
    browser.blanking_ = false;
    return;
  }
  browser.verifyCommittedPage();
}

void ShopBrowser::verifyCommittedPage() {
  if (closing_) return;
  GTlsCertificate* certificate = nullptr;
  GTlsCertificateFlags errors{};
  // Only pages that came over TLS carry a certificate; the blank page does not.
  if (!webkit_web_view_get_tls_info(webView_, &certificate, &errors) || certificate == nullptr) return;
  const auto host = hostOf(webkit_web_view_get_uri(webView_));
  // Both parts are needed to keep the page: one that came with a certificate but whose address
  // yields no host is blanked as well.
  if (host && trust_.evaluate(peerChain(certificate), *host)) return;
  blank();
}

// The flag goes up before the load, as decidePolicy lets about:blank through on its account. HTML
// loaded without a base address has about:blank as its address, and loadChanged lowers the flag
// when that commits.
void ShopBrowser::blank() {
  blanking_ = true;
  webkit_web_view_stop_loading(webView_);
  webkit_web_view_load_html(webView_, "", nullptr);
}

gboolean ShopBrowser::authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  // The console gets no credentials of any kind; server trust goes its own way.
  webkit_authentication_request_cancel(request);
  return TRUE;
}

void ShopBrowser::downloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
  auto& browser = *static_cast<ShopBrowser*>(data);
  auto [entry, inserted] = browser.downloads_.emplace(download, std::make_unique<Download>(download));
  if (!inserted) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(&ShopBrowser::decideDestination), &browser);
  g_signal_connect(download, "failed", G_CALLBACK(&ShopBrowser::downloadFailed), &browser);
  g_signal_connect(download, "finished", G_CALLBACK(&ShopBrowser::downloadFinished), &browser);
  // A download that starts once closing has begun is still entered and connected first, so that
  // its end is handled like that of any other.
  if (browser.closing_) browser.refuse(*entry->second);
}

// Returning TRUE lets the engine wait for a destination that is set later, so the panel may take
// as long as the user does. The paths that end without a destination cancel the download instead,
// except when it has no entry.
gboolean ShopBrowser::decideDestination(WebKitDownload* download, gchar* suggestedFilename, gpointer data) {
  auto& browser = *static_cast<ShopBrowser*>(data);
  const auto found = browser.downloads_.find(download);
  if (found == browser.downloads_.end()) return TRUE;
  // The download may have been redirected on its way; the address it ended at decides.
  WebKitURIResponse* response = webkit_download_get_response(download);
  const auto url = text(response != nullptr ? webkit_uri_response_get_uri(response) : nullptr);
  if (!browser.policy_.mayChooseDestination(browser.closing_, url)) {
    browser.refuse(*found->second);
    return TRUE;
  }
  std::weak_ptr<ShopBrowser*> owner = browser.self_;
  // This reference belongs to the panel's callback, which releases it as its last step. The
  // callback therefore has to run exactly once: never would leak the download, twice would release
  // it too often.
  g_object_ref(download);
  browser.savePanel_->ask(GTK_WIDGET(browser.webView_), lastPathComponent(suggestedFilename),
                          [owner, download](std::optional<std::string> path) {
                            if (const auto alive = owner.lock(); alive && *alive != nullptr) {
                              (*alive)->destinationChosen(download, path);
                            } else {
                              webkit_download_cancel(download);
                            }
                            g_object_unref(download);
                          });
  return TRUE;
}

// The download may have ended while the panel was open, for example through close(); it has no
// entry then and the answer is dropped.
void ShopBrowser::destinationChosen(WebKitDownload* download, const std::optional<std::string>& path) {
  const auto found = downloads_.find(download);
  if (found == downloads_.end()) return;
  if (!closing_ && path && !somethingExistsAt(*path)) {
    // Also makes the engine refuse a file that appears meanwhile.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, path->c_str());
    return;
  }
  // A cancelled panel and an occupied path share this text. The refused mark set next keeps
  // downloadFinished from adding a second one, so the user gets one text per refused download.
  report(keptExistingText);
  refuse(*found->second);
}

// The mark is set before the cancel so that the end of the download, whenever it is signalled,
// already finds it. A second call does nothing.
void ShopBrowser::refuse(Download& entry) {
  if (entry.refused) return;
  entry.refused = true;
  webkit_download_cancel(entry.download);
}

void ShopBrowser::downloadFailed(WebKitDownload* download, GError*, gpointer data) {
  auto& browser = *static_cast<ShopBrowser*>(data);
  if (const auto found = browser.downloads_.find(download); found != browser.downloads_.end()) {
    found->second->failed = true;
  }
}

void ShopBrowser::downloadFinished(WebKitDownload* download, gpointer data) {
  auto& browser = *static_cast<ShopBrowser*>(data);
  auto found = browser.downloads_.find(download);
  if (found == browser.downloads_.end()) return;
  // The entry leaves the map before the report, so a receiver that asks downloadsInProgress() no
  // longer counts this download. It stays alive here until its end has been resolved.
  std::unique_ptr<Download> entry = std::move(found->second);
  browser.downloads_.erase(found);
  if (!entry->refused) browser.report(entry->failed ? failedText : savedText);
  entry->ended.resolve(true);
}

void ShopBrowser::report(const std::string& status) const {
  if (closing_ || !onDownloadStatus) return;
  onDownloadStatus(status);
}

// Reads the browser again after the wait, so the browser must outlive the task. A fetch that fails
// leaves the task as an exception, not as an empty result.
co::Task<std::optional<std::string>> ShopBrowser::accountCookieHeader() {
  if (closing_) co_return std::nullopt;
  WebKitCookieManager* manager = webkit_network_session_get_cookie_manager(session_);
  auto fetch = co::gAsync<CookieList>(
      [manager](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        webkit_cookie_manager_get_all_cookies(manager, cancellable, callback, data);
      },
      [manager](GObject*, GAsyncResult* result) {
        GError* error = nullptr;
        GList* cookies = webkit_cookie_manager_get_all_cookies_finish(manager, result, &error);
        throwIfError(error);
        return CookieList(cookies);
      });
  const CookieList cookies = co_await fetch;
  // Closing may have begun while the cookies were fetched.
  if (closing_) co_return std::nullopt;
  co_return sessionCookieHeader(cookies.get());
}

// The flag is set before anything else, so the handlers that run during the waits below already
// refuse. A second call returns at once, even if the first is still waiting. The browser must stay
// alive until the task has ended.
co::Task<void> ShopBrowser::close() {
  if (closing_) co_return;
  closing_ = true;
  webkit_web_view_stop_loading(webView_);
  webkit_web_view_load_html(webView_, "", nullptr);

  // Each end is awaited in turn; downloads that end meanwhile leave the map themselves.
  std::vector<std::pair<GObject*, co::ReplySlot<bool>>> pending;
  // The waits let the main loop run and the map change, so the loop works on a snapshot. Each
  // download is referenced to keep its pointer valid as a key, and its slot is copied because
  // downloadFinished destroys the entry.
  for (const auto& [object, entry] : downloads_) pending.emplace_back(G_OBJECT(g_object_ref(object)), entry->ended);
  for (auto& [object, ended] : pending) {
    // With downloads A and B, B may finish while A is awaited; it is then no longer in the map and
    // is skipped. Otherwise it is cancelled and its end awaited.
    if (const auto found = downloads_.find(WEBKIT_DOWNLOAD(object)); found != downloads_.end()) {
      refuse(*found->second);
      co_await ended.wait();
    }
    g_object_unref(object);
  }
  // Drops the entries of downloads that began after the snapshot; downloadStarted has already
  // refused them.
  downloads_.clear();

  WebKitWebsiteDataManager* manager = webkit_network_session_get_website_data_manager(session_);
  auto removal = co::gAsync<void>(
      [manager](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        // A time span of 0 means data of any age.
        webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, cancellable, callback, data);
      },
      [manager](GObject*, GAsyncResult* result) {
        GError* error = nullptr;
        webkit_website_data_manager_clear_finish(manager, result, &error);
        throwIfError(error);
      });
  try {
    co_await removal;
  } catch (const GLibError&) {
    // The store lives only in memory and goes with the browser; closing goes on.
  }
  // Comes last, after the downloads and the data are dealt with. The browser's own reference keeps
  // webView() valid afterwards.
  detachFromParent(GTK_WIDGET(webView_));
}

}  // namespace tovel
