#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <webkit/webkit.h>

#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/ShopAccess/ShopTrust.h"
#include "TovelMac/ShopBrowser/SavePanel.h"
#include "TovelMac/ShopBrowser/ShopNavigationPolicy.h"
#include "common/Uuid.h"

namespace tovel {

// One shop's HTTPS console in a web view of its own: kept on the shop's origin,
// pinned to the shop's setup, with all website data in a session that exists only in
// memory, downloads saved only to new files, and the console's session cookie handed
// out for the API client. Main thread only; GTK must be initialised.
//
// Pinning: with the anchorless TLS backend in the engine (useAnchorlessTls) every
// chain makes a load fail with a TLS error; the shop's trust then judges that chain
// and, when it passes, exactly that certificate is allowed for that host and the load
// runs again. Every other connection to the host (sub-resources, XHR, fetch) goes
// through only with that certificate. Every load that commits is judged once more
// from the certificate it came with, after its request was sent: the engine keeps an
// allowance for its whole network process, so another browser's may reach this one,
// and a page that fails is stopped and blanked.
class ShopBrowser {
 public:
  // Throws what ShopTrust throws for the setup. The panel asks where downloads go.
  explicit ShopBrowser(ShopBootstrap setup, std::shared_ptr<SavePanel> savePanel = std::make_shared<NativeSavePanel>());
  ~ShopBrowser();
  ShopBrowser(const ShopBrowser&) = delete;
  ShopBrowser& operator=(const ShopBrowser&) = delete;

  const halcyra::Uuid& siteID() const { return siteID_; }
  // The view to place in a window; the browser keeps its own reference.
  GtkWidget* webView() const { return GTK_WIDGET(webView_); }
  const ShopTrust& trust() const { return trust_; }
  bool isClosing() const { return closing_; }
  std::size_t downloadsInProgress() const { return downloads_.size(); }

  // Receives "Download saved." and the two failure texts; never called once closing.
  std::function<void(const std::string&)> onDownloadStatus;

  // Loads the shop's origin, unless closing.
  void load();
  bool isAllowed(std::string_view url) const { return policy_.isAllowed(url); }
  // The "Cookie" header value with the console's secure session cookie, or none
  // (also when closing began before or during the fetch).
  co::Task<std::optional<std::string>> accountCookieHeader();
  // Ends the browser for good: blank page, downloads cancelled and awaited, website
  // data removed, view detached from its parent. Later calls do nothing.
  co::Task<void> close();

 private:
  struct Download;

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean tlsErrors(WebKitWebView*, gchar* failingURI, GTlsCertificate*, GTlsCertificateFlags, gpointer);
  static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest*, gpointer);
  static void downloadStarted(WebKitNetworkSession*, WebKitDownload*, gpointer);
  static gboolean decideDestination(WebKitDownload*, gchar* suggestedFilename, gpointer);
  static void downloadFailed(WebKitDownload*, GError*, gpointer);
  static void downloadFinished(WebKitDownload*, gpointer);

  void verifyCommittedPage();
  void blank();
  void destinationChosen(WebKitDownload* download, const std::optional<std::string>& path);
  void refuse(Download& download);
  void report(const std::string& text) const;
  static void reloadOnceAllowed(GObject* cookieManager, GAsyncResult*, gpointer);

  struct PendingReload {
    std::weak_ptr<ShopBrowser*> owner;
    std::string uri;
  };

  const halcyra::Uuid siteID_;
  ShopTrust trust_;
  const ShopNavigationPolicy policy_;
  const std::shared_ptr<SavePanel> savePanel_;
  WebKitNetworkSession* session_ = nullptr;
  WebKitWebView* webView_ = nullptr;
  bool closing_ = false;
  // Set while the browser itself puts the blank page up after a failed pin.
  bool blanking_ = false;
  std::map<WebKitDownload*, std::unique_ptr<Download>> downloads_;
  // The certificates already allowed, so a server that keeps failing is not reloaded
  // for ever.
  std::vector<GTlsCertificate*> allowedCertificates_;
  // Lets answers of the save panel and of the network process find out that the
  // browser is gone.
  std::shared_ptr<ShopBrowser*> self_;
};

}  // namespace tovel
