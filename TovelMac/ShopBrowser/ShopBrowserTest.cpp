// The browser against real HTTPS servers inside a network namespace of this test
// process, on a display of its own (xvfb-run -a, through cmake/run-on-display.sh). The
// servers sit on private addresses at port 443, as a shop origin must; a per-run
// private CA issues their leaves, and a second per-run CA stands in for the system's
// roots by being mounted over the system bundle inside the process's own mount
// namespace. The engine runs with the anchorless TLS backend, as the application sets
// it up.
//
// WebKit's web and network processes start from this process and inherit both
// namespaces; as root they need no sandbox flags (the engine's bubblewrap sandbox
// runs as it is), and under xvfb-run the display is reached through its socket file.
#include "TovelMac/ShopBrowser/ShopBrowser.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/testing/TestShop.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/ShopBrowser/AnchorlessTlsEnvironment.h"
#include "TovelMac/testing/PrivateMounts.h"
#include "TovelMac/testing/ShopConsoleServer.h"
#include "TovelMac/testing/ShopNetwork.h"
#include "common/Digest.h"
#include "host/testing/TempDir.h"
#include "host/testing/TestPki.h"

namespace tovel {
namespace {

using engine::testing::TempDir;
using engine::testing::TestPki;
using testsupport::ShopConsoleServer;
using namespace std::chrono_literals;

constexpr const char* shopAddress = testsupport::ShopNetwork::shopAddress;
constexpr const char* otherHostAddress = testsupport::ShopNetwork::otherAddress;
constexpr const char* otherLeafAddress = "10.77.0.3";
constexpr const char* foreignAddress = "10.77.0.4";
constexpr const char* publicAddress = "10.77.0.5";
constexpr const char* publicOtherLeafAddress = "10.77.0.6";
constexpr const char* systemBundle = "/etc/ssl/certs/ca-certificates.crt";
// Another port of the shop's host, where an interceptor answers.
constexpr int interceptorPort = 8443;

constexpr const char* savedText = "Download saved.";
constexpr const char* keptExistingText = "Download canceled. Choose a new filename to keep an existing file.";
constexpr const char* failedText = "The download did not complete. Try again while connected.";

// What every test here shares, made once before the process has a thread.
class BrowserWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      reason_ = "the browser tests need a display: run them under xvfb-run -a";
      return;
    }
    std::string whyNot;
    if (testsupport::ShopNetwork::enter(&whyNot) == nullptr) {
      reason_ = whyNot;
      return;
    }
    if (auto reason = testsupport::addLoopbackAddresses(
            {otherLeafAddress, foreignAddress, publicAddress, publicOtherLeafAddress})) {
      reason_ = *reason;
      return;
    }
    if (auto reason = testsupport::enterPrivateMounts()) {
      reason_ = *reason;
      return;
    }
    // The engine keeps caches even for an ephemeral session; they go with this run.
    home_ = std::make_unique<TempDir>();
    setenv("XDG_CACHE_HOME", home_->file("cache").c_str(), 1);
    setenv("XDG_DATA_HOME", home_->file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_->file("config").c_str(), 1);
    // The trust's system roots must be the ones the engine sees: the bundle alone.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    useAnchorlessTls(TOVEL_ANCHORLESS_TLS_MODULE_DIRECTORY);

    privatePki_ = std::make_unique<TestPki>(
        std::vector<std::string>{shopAddress, otherHostAddress, otherLeafAddress, foreignAddress});
    // Its leaves name the shop too: what an interceptor with a system-trusted CA holds.
    publicPki_ =
        std::make_unique<TestPki>(std::vector<std::string>{publicAddress, publicOtherLeafAddress, shopAddress});
    testsupport::bindMountOver(publicPki_->caPem(), systemBundle);
    // A display was named, so one that does not open is a fault, not a reason to skip.
    ASSERT_TRUE(gtk_init_check()) << "GTK could not open the display " << std::getenv("DISPLAY");
    ASSERT_TRUE(anchorlessTlsInUse()) << "the anchorless TLS module did not load from "
                                      << TOVEL_ANCHORLESS_TLS_MODULE_DIRECTORY;
    const std::string other = std::string("https://") + otherHostAddress;
    const auto& a = *privatePki_;
    const auto& p = *publicPki_;
    shop_ = std::make_unique<ShopConsoleServer>(shopAddress, a.leafPem(), a.leafKey(), other);
    otherHost_ = std::make_unique<ShopConsoleServer>(otherHostAddress, a.leafPem(), a.leafKey(), other);
    otherLeaf_ = std::make_unique<ShopConsoleServer>(otherLeafAddress, a.otherLeafPem(), a.otherLeafKey(), other);
    foreign_ = std::make_unique<ShopConsoleServer>(foreignAddress, a.foreignLeafPem(), a.foreignLeafKey(), other);
    public_ = std::make_unique<ShopConsoleServer>(publicAddress, p.leafPem(), p.leafKey(), other);
    publicOtherLeaf_ =
        std::make_unique<ShopConsoleServer>(publicOtherLeafAddress, p.otherLeafPem(), p.otherLeafKey(), other);
    interceptor_ = std::make_unique<ShopConsoleServer>(shopAddress, p.leafPem(), p.leafKey(), other, interceptorPort);
    for (const auto* server : {shop_.get(), otherHost_.get(), otherLeaf_.get(), foreign_.get(), public_.get(),
                               publicOtherLeaf_.get(), interceptor_.get()}) {
      ASSERT_TRUE(server->ready()) << server->origin();
    }
  }

  void TearDown() override {
    shop_.reset();
    otherHost_.reset();
    otherLeaf_.reset();
    foreign_.reset();
    public_.reset();
    publicOtherLeaf_.reset();
    interceptor_.reset();
  }

  const std::optional<std::string>& unavailableReason() const { return reason_; }
  const TestPki& privatePki() const { return *privatePki_; }
  const TestPki& publicPki() const { return *publicPki_; }
  const ShopConsoleServer& shop() const { return *shop_; }
  const ShopConsoleServer& otherHost() const { return *otherHost_; }
  const ShopConsoleServer& otherLeaf() const { return *otherLeaf_; }
  const ShopConsoleServer& foreign() const { return *foreign_; }
  const ShopConsoleServer& publicShop() const { return *public_; }
  const ShopConsoleServer& publicOtherLeaf() const { return *publicOtherLeaf_; }
  const ShopConsoleServer& interceptor() const { return *interceptor_; }

 private:
  std::optional<std::string> reason_;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<TestPki> privatePki_;
  std::unique_ptr<TestPki> publicPki_;
  std::unique_ptr<ShopConsoleServer> shop_, otherHost_, otherLeaf_, foreign_, public_, publicOtherLeaf_, interceptor_;
};

BrowserWorld* const world = static_cast<BrowserWorld*>(::testing::AddGlobalTestEnvironment(new BrowserWorld));

// Runs the main loop until `done` holds; the limit only ends a test that would hang.
bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  bool expired = false;
  const guint timer = g_timeout_add_once(
      static_cast<guint>(std::chrono::milliseconds(limit).count()), [](gpointer flag) { *static_cast<bool*>(flag) = true; },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

template <typename T>
T finish(co::Task<T> task) {
  return co::runToCompletion(g_main_context_default(), std::move(task));
}

// The setup of a shop at `address`, pinned to `issuerPem` (none: the system's roots)
// and to the leaf in `pinnedLeafPem`.
ShopBootstrap setupFor(const std::string& address, const std::optional<std::string>& issuerPem,
                       const std::string& pinnedLeafPem) {
  auto setup = testsupport::TestShop().bootstrap();
  setup.httpsOrigin = "https://" + address;
  setup.destination = address;
  setup.issuerCA = halcyra::toBytes(issuerPem ? TestPki::readFile(*issuerPem) : std::string());
  setup.issuerSHA256 = halcyra::sha256LowerHex(setup.issuerCA);
  setup.leafSHA256 = TestPki::sha256OfCertificate(pinnedLeafPem);
  return setup;
}

// Answers like a user would, from the main loop and never inside ask().
class ScriptedSavePanel : public SavePanel {
 public:
  std::optional<std::string> answer;
  std::vector<std::string> asked;
  // While set, the answer waits in `held` until the test gives it.
  bool hold = false;
  std::function<void()> held;

  void ask(GtkWidget*, const std::string& suggestedName, std::function<void(std::optional<std::string>)> done) override {
    asked.push_back(suggestedName);
    if (hold) {
      held = [done = std::move(done), chosen = answer] { done(chosen); };
      return;
    }
    auto* reply = new std::function<void()>([done = std::move(done), chosen = answer] { done(chosen); });
    g_idle_add_once(
        [](gpointer data) {
          std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(data));
          (*call)();
        },
        reply);
  }
};

// The view's loads as a list of words: "started", "committed <uri>", "failed <uri>",
// "finished".
class LoadEvents {
 public:
  explicit LoadEvents(WebKitWebView* view) : view_(view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(&LoadEvents::changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&LoadEvents::failed), this);
  }
  ~LoadEvents() { g_signal_handlers_disconnect_by_data(view_, this); }
  LoadEvents(const LoadEvents&) = delete;
  LoadEvents& operator=(const LoadEvents&) = delete;

  std::size_t mark() const { return events_.size(); }
  // Whether `word` came after `from`, followed by the end of a load.
  bool endedAfter(const std::string& word, std::size_t from = 0) const {
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (events_[i] != word) continue;
      for (std::size_t j = i + 1; j < events_.size(); ++j) {
        if (events_[j] == "finished") return true;
      }
    }
    return false;
  }
  bool contains(const std::string& word, std::size_t from = 0) const {
    return std::find(events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end(), word) != events_.end();
  }
  // The error domain of the latest failed load.
  const std::string& lastFailure() const { return lastFailure_; }
  std::string describe() const {
    std::string out;
    for (const auto& event : events_) out += event + "; ";
    return out;
  }

 private:
  static void changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& self = *static_cast<LoadEvents*>(data);
    if (event == WEBKIT_LOAD_STARTED) self.events_.push_back("started");
    if (event == WEBKIT_LOAD_COMMITTED) self.events_.push_back(std::string("committed ") + webkit_web_view_get_uri(view));
    if (event == WEBKIT_LOAD_FINISHED) self.events_.push_back("finished");
  }
  static gboolean failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto& self = *static_cast<LoadEvents*>(data);
    self.events_.push_back(std::string("failed ") + uri);
    self.lastFailure_ = error != nullptr ? g_quark_to_string(error->domain) : "";
    return FALSE;
  }

  WebKitWebView* view_;
  std::vector<std::string> events_;
  std::string lastFailure_;
};

// The URLs of the navigations the view asked about, whatever the answer.
class NavigationRequests {
 public:
  NavigationRequests()
      : signal_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)),
        hook_(g_signal_add_emission_hook(signal_, 0, &NavigationRequests::seen, this, nullptr)) {}
  ~NavigationRequests() { g_signal_remove_emission_hook(signal_, hook_); }
  NavigationRequests(const NavigationRequests&) = delete;
  NavigationRequests& operator=(const NavigationRequests&) = delete;

  bool asked(const std::string& url) const { return std::find(urls_.begin(), urls_.end(), url) != urls_.end(); }

 private:
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    if (g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    if (WebKitURIRequest* request = webkit_navigation_action_get_request(action)) {
      static_cast<NavigationRequests*>(data)->urls_.emplace_back(webkit_uri_request_get_uri(request));
    }
    return TRUE;
  }

  guint signal_;
  gulong hook_;
  std::vector<std::string> urls_;
};

// The script's value as text, or "error: <message>" where it threw or its promise was
// rejected. An async function's body is awaited; a plain script's value is taken as is.
std::string runScript(WebKitWebView* view, const std::string& script, bool asyncFunctionBody) {
  struct Result {
    bool done = false;
    bool asyncFunctionBody;
    std::string value;
  } result{.asyncFunctionBody = asyncFunctionBody, .value = {}};
  const GAsyncReadyCallback finished = [](GObject* source, GAsyncResult* async, gpointer data) {
    auto& out = *static_cast<Result*>(data);
    GError* error = nullptr;
    JSCValue* value =
        out.asyncFunctionBody
            ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error)
            : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
    if (value != nullptr) {
      char* text = jsc_value_to_string(value);
      out.value = text;
      g_free(text);
      g_object_unref(value);
    } else {
      out.value = std::string("error: ") + (error != nullptr ? error->message : "?");
      g_clear_error(&error);
    }
    out.done = true;
  };
  if (asyncFunctionBody) {
    webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   finished, &result);
  } else {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, finished, &result);
  }
  runUntil([&] { return result.done; });
  return result.value;
}

std::string evaluate(WebKitWebView* view, const std::string& script) { return runScript(view, script, false); }

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

co::Task<void> closeInto(ShopBrowser* browser, bool* closed) {
  co_await browser->close();
  *closed = true;
}

co::Task<void> cookieInto(ShopBrowser* browser, std::optional<std::optional<std::string>>* header) {
  *header = co_await browser->accountCookieHeader();
}

class ShopBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& reason = world->unavailableReason()) GTEST_SKIP() << *reason;
    window_ = GTK_WINDOW(gtk_window_new());
    g_object_ref_sink(window_);
  }

  void TearDown() override {
    events_.reset();
    if (browser_) {
      if (!browser_->isClosing()) finish(browser_->close());
      browser_.reset();
    }
    if (window_ != nullptr) {
      gtk_window_destroy(window_);
      g_object_unref(window_);
    }
  }

  // A browser for `setup` in the test's window, its texts in statuses_.
  ShopBrowser& open(const ShopBootstrap& setup) {
    if (browser_) {
      events_.reset();
      if (!browser_->isClosing()) finish(browser_->close());
      browser_.reset();
    }
    panel_ = std::make_shared<ScriptedSavePanel>();
    statuses_.clear();
    browser_ = std::make_unique<ShopBrowser>(setup, panel_);
    browser_->onDownloadStatus = [this](const std::string& status) { statuses_.push_back(status); };
    gtk_window_set_child(window_, browser_->webView());
    gtk_window_present(window_);
    events_ = std::make_unique<LoadEvents>(view());
    return *browser_;
  }

  // The private-issuer shop, loaded and shown.
  ShopBrowser& openShownShop() {
    const auto& pki = world->privatePki();
    auto& browser = open(setupFor(shopAddress, pki.caPem(), pki.leafPem()));
    browser.load();
    EXPECT_TRUE(runUntil([&] { return events_->endedAfter(std::string("committed https://") + shopAddress + "/"); }))
        << events_->describe();
    EXPECT_EQ(evaluate(view(), "document.title"), "Shop Console") << events_->describe();
    return browser;
  }

  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(browser_->webView()); }

  GtkWindow* window_ = nullptr;
  std::shared_ptr<ScriptedSavePanel> panel_;
  std::unique_ptr<ShopBrowser> browser_;
  std::unique_ptr<LoadEvents> events_;
  std::vector<std::string> statuses_;
};

TEST_F(ShopBrowserTest, ShowsOnlyTheServerThatPassesTheShopsPins) {
  const auto& a = world->privatePki();
  const auto& p = world->publicPki();
  // A chain the system trusts is judged before any request too: the engine's TLS
  // backend trusts no chain by itself.
  enum class Outcome {
    shown,
    refusedBeforeAnyRequest,
    // A certificate that an earlier browser allowed for the host: the engine keeps the
    // allowance for its whole network process, so the request goes out and only the
    // check as the page commits stops and blanks it.
    blankedAtCommit,
  };
  struct Case {
    const char* name;
    const ShopConsoleServer& server;
    std::optional<std::string> issuer;
    std::string pinnedLeaf;
    ShopTLSStage stage;
    Outcome outcome;
  } cases[] = {
      {"private issuer, the pinned leaf", world->shop(), a.caPem(), a.leafPem(), ShopTLSStage::verified,
       Outcome::shown},
      {"private issuer, another leaf of the same CA", world->otherLeaf(), a.caPem(), a.leafPem(),
       ShopTLSStage::leafMismatch, Outcome::refusedBeforeAnyRequest},
      {"private issuer, a foreign CA", world->foreign(), a.caPem(), a.leafPem(), ShopTLSStage::chainRejected,
       Outcome::refusedBeforeAnyRequest},
      {"system roots, the pinned leaf", world->publicShop(), std::nullopt, p.leafPem(), ShopTLSStage::verified,
       Outcome::shown},
      {"system roots, another leaf", world->publicOtherLeaf(), std::nullopt, p.leafPem(), ShopTLSStage::leafMismatch,
       Outcome::refusedBeforeAnyRequest},
      {"private issuer, a chain only the system trusts", world->publicOtherLeaf(), a.caPem(), p.otherLeafPem(),
       ShopTLSStage::chainRejected, Outcome::refusedBeforeAnyRequest},
      {"private issuer, a certificate allowed for the host by an earlier browser", world->publicShop(), a.caPem(),
       p.leafPem(), ShopTLSStage::chainRejected, Outcome::blankedAtCommit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = c.server.origin().substr(std::string("https://").size());
    auto& browser = open(setupFor(address, c.issuer, c.pinnedLeaf));
    const auto mark = c.server.mark();
    browser.load();
    const std::string page = c.server.origin() + "/";
    switch (c.outcome) {
      case Outcome::shown:
        ASSERT_TRUE(runUntil([&] { return events_->endedAfter("committed " + page); })) << events_->describe();
        EXPECT_EQ(evaluate(view(), "document.title"), "Shop Console") << events_->describe();
        EXPECT_EQ(evaluate(view(), "document.getElementById('console').textContent"), "console");
        break;
      case Outcome::refusedBeforeAnyRequest:
        ASSERT_TRUE(runUntil([&] { return events_->endedAfter("failed " + page); })) << events_->describe();
        EXPECT_FALSE(events_->contains("committed " + page)) << events_->describe();
        EXPECT_EQ(c.server.requestsSince(mark).size(), 0u) << "no request may reach a server that fails the pins";
        EXPECT_GE(c.server.connectionsSince(mark), 1u) << "the handshake did reach it";
        break;
      case Outcome::blankedAtCommit:
        ASSERT_TRUE(runUntil([&] { return events_->endedAfter("committed about:blank"); })) << events_->describe();
        EXPECT_STREQ(webkit_web_view_get_uri(view()), "about:blank");
        EXPECT_EQ(evaluate(view(), "document.body ? document.body.textContent : ''"), "");
        EXPECT_EQ(c.server.requestsSince(mark).size(), 1u) << "this engine's limit: the request was sent";
        break;
    }
    const auto observation = browser.trust().observation();
    EXPECT_EQ(observation.stage, c.stage);
    EXPECT_EQ(observation.expectedLeafSHA256, TestPki::sha256OfCertificate(c.pinnedLeaf));
  }
}

// The parent of a process, or 0 once it has gone.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // After the command's closing parenthesis: its state, then its parent.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

bool startedByThisProcess(pid_t pid) {
  for (pid_t at = parentOf(pid); at > 1; at = parentOf(at)) {
    if (at == ::getpid()) return true;
  }
  return false;
}

// This process's engine processes of one program, by their executable's name, as pids:
// another program's, a browser's or another test's, are not the browser's under test.
std::set<pid_t> engineProcesses(const std::string& name) {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(entry.path() / "exe", error);
    const auto process = static_cast<pid_t>(std::stol(pid));
    if (!error && executable.filename() == name && startedByThisProcess(process)) found.insert(process);
  }
  return found;
}

// In a mount namespace of its own: the engine's bubblewrap sandbox.
bool sandboxed(pid_t pid) {
  std::error_code error;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", error);
  const auto its = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error);
  return !error && own != its;
}

bool loadsAnchorlessTls(pid_t pid) {
  return readFileText("/proc/" + std::to_string(pid) + "/maps").find("libtovelanchorlesstls") != std::string::npos;
}

// The standard error of this process, and of every process it starts meanwhile, into a
// file until released.
class CapturedStandardError {
 public:
  explicit CapturedStandardError(std::string path) : path_(std::move(path)), saved_(::dup(2)) {
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
  }
  ~CapturedStandardError() { release(); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  // What was written so far; the standard error is this process's own again.
  std::string release() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return readFileText(path_);
  }

 private:
  std::string path_;
  int saved_;
};

// A web process starts in the engine's sandbox, where GIO finds the module that the
// environment names; the network process, which makes the connections, judges by the
// shop's trust with it: a leaf that the system trusts but the setup does not pin gets
// no request.
TEST_F(ShopBrowserTest, TheSandboxedEngineFindsThePinningModuleAndStillRefusesALeafOutsideThePins) {
  TempDir files;
  const auto earlier = engineProcesses("WebKitWebProcess");
  CapturedStandardError captured(files.file("stderr"));
  const auto& server = world->publicOtherLeaf();
  auto& browser = open(setupFor(server.origin().substr(std::string("https://").size()), std::nullopt,
                                world->publicPki().leafPem()));
  const auto mark = server.mark();
  browser.load();
  const bool failed = runUntil([&] { return events_->endedAfter("failed " + server.origin() + "/"); });
  std::set<pid_t> started;
  for (const pid_t pid : engineProcesses("WebKitWebProcess")) {
    if (!earlier.contains(pid)) started.insert(pid);
  }
  const auto networkProcesses = engineProcesses("WebKitNetworkProcess");
  const std::string written = captured.release();

  EXPECT_TRUE(failed) << events_->describe();
  EXPECT_EQ(server.requestsSince(mark).size(), 0u) << "no request may reach a server that fails the pins";
  EXPECT_EQ(browser.trust().observation().stage, ShopTLSStage::leafMismatch);
  ASSERT_FALSE(started.empty()) << "no web process started for the browser";
  for (const pid_t pid : started) EXPECT_TRUE(sandboxed(pid)) << "web process " << pid << " runs unsandboxed";
  ASSERT_FALSE(networkProcesses.empty());
  for (const pid_t pid : networkProcesses) EXPECT_TRUE(loadsAnchorlessTls(pid)) << "network process " << pid;
  // Nothing in any of the engine's processes to complain of, GIO's loading of modules
  // among it.
  for (const char* complaint : {"WARNING", "CRITICAL", "Can't find module"}) {
    EXPECT_EQ(written.find(complaint), std::string::npos) << written;
  }
}

// An intercepting proxy for the shop's host with a certificate from a CA the system
// trusts: the page's own calls must not reach it, cookie and all.
TEST_F(ShopBrowserTest, ScriptCallsToTheShopsHostGoOnlyThroughTheAllowedCertificate) {
  openShownShop();
  const auto shopMark = world->shop().mark();
  const auto interceptorMark = world->interceptor().mark();
  const std::string fetchSecond = "return fetch(url, {credentials: 'include', mode: 'no-cors'}).then(() => 'reached');";
  struct Case {
    const char* name;
    std::string url;
    bool reaches;
  } cases[] = {
      {"the shop itself", world->shop().origin() + "/second", true},
      {"the shop's host through the interceptor", world->interceptor().origin() + "/second", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = runScript(view(), "const url = '" + c.url + "'; " + fetchSecond, true);
    if (c.reaches) {
      EXPECT_EQ(outcome, "reached");
    } else {
      EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
    }
  }
  EXPECT_EQ(world->shop().requestsSince(shopMark).size(), 1u);
  const auto intercepted = world->interceptor().requestsSince(interceptorMark);
  EXPECT_TRUE(intercepted.empty()) << "the interceptor got " << intercepted.front().dump();
  EXPECT_GE(world->interceptor().connectionsSince(interceptorMark), 1u) << "the handshake did reach it";
}

TEST_F(ShopBrowserTest, LinksAndRedirectsToAnotherHostAreCancelled) {
  openShownShop();
  const NavigationRequests requests;
  const std::string away = std::string("https://") + otherHostAddress + "/";
  const auto otherMark = world->otherHost().mark();

  auto mark = events_->mark();
  evaluate(view(), "document.getElementById('away').click()");
  ASSERT_TRUE(runUntil([&] { return requests.asked(away); }));
  // A round trip through the page: an allowed navigation would have started by now.
  evaluate(view(), "1");
  EXPECT_FALSE(events_->contains("started", mark)) << events_->describe();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), std::string("https://") + shopAddress + "/");
  // Had the view gone there, the other host's certificate would have been judged.
  EXPECT_EQ(browser_->trust().observation().stage, ShopTLSStage::verified);

  const auto shopMark = world->shop().mark();
  mark = events_->mark();
  evaluate(view(), "document.getElementById('redirect').click()");
  ASSERT_TRUE(runUntil([&] { return events_->endedAfter("failed " + away, mark); })) << events_->describe();
  EXPECT_EQ(events_->lastFailure(), "WebKitPolicyError") << "the redirect was refused, not its certificate";
  EXPECT_EQ(browser_->trust().observation().stage, ShopTLSStage::verified);
  const auto reached = world->shop().requestsSince(shopMark);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0]["path"], "/redirect-away");
  // The engine may open a connection to a redirect's target while it asks; no
  // request goes there.
  EXPECT_EQ(world->otherHost().requestsSince(otherMark).size(), 0u);

  // Still the shop's own pages.
  mark = events_->mark();
  evaluate(view(), "document.getElementById('second').click()");
  ASSERT_TRUE(runUntil([&] { return events_->endedAfter(std::string("committed https://") + shopAddress + "/second", mark); }))
      << events_->describe();
}

TEST_F(ShopBrowserTest, DownloadsGoOnlyToANewFileTheUserChose) {
  openShownShop();
  const TempDir files;
  const std::string existing = files.file("existing.bin");
  std::ofstream(existing) << "keep me";
  struct Case {
    const char* name;
    // A path the view is sent to, or a link of the page that is clicked.
    const char* path;
    const char* link;
    std::optional<std::string> answer;
    std::vector<std::string> statuses;
    std::optional<std::string> file;  // what the chosen path holds afterwards
    const char* suggestedName;
  } cases[] = {
      {"a new file", nullptr, "report", files.file("new.bin"), {savedText}, ShopConsoleServer::report(), "report.bin"},
      {"an existing file", "/report.bin", nullptr, existing, {keptExistingText}, std::string("keep me"), "report.bin"},
      {"the panel cancelled", "/report.bin", nullptr, std::nullopt, {keptExistingText}, std::nullopt, "report.bin"},
      {"a transfer that breaks off", "/broken.bin", nullptr, files.file("broken.bin"), {failedText}, std::nullopt,
       "broken.bin"},
      {"a page the link asks to save", nullptr, "save-second", files.file("second.html"), {savedText},
       ShopConsoleServer::secondPage(), "second.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    panel_->asked.clear();
    panel_->answer = c.answer;
    if (c.path != nullptr) {
      webkit_web_view_load_uri(view(), (world->shop().origin() + c.path).c_str());
    } else {
      evaluate(view(), std::string("document.getElementById('") + c.link + "').click()");
    }
    ASSERT_TRUE(runUntil([&] { return statuses_.size() >= c.statuses.size() && browser_->downloadsInProgress() == 0; }));
    EXPECT_EQ(statuses_, c.statuses);
    ASSERT_EQ(panel_->asked.size(), 1u);
    EXPECT_EQ(panel_->asked[0], c.suggestedName);
    if (c.file) {
      EXPECT_EQ(readFileText(*c.answer), *c.file);
    }
  }
  EXPECT_EQ(evaluate(view(), "document.title"), "Shop Console") << "a download leaves the page as it was";
}

TEST_F(ShopBrowserTest, AccountCookieHeaderIsOnlyTheSecureSessionCookie) {
  auto& browser = openShownShop();
  EXPECT_EQ(finish(browser.accountCookieHeader()), std::optional<std::string>("__Host-halcyra_session=s3cr3t"));
}

TEST_F(ShopBrowserTest, ClosingCancelsDownloadsRemovesWebsiteDataAndEndsEverything) {
  auto& browser = openShownShop();
  const TempDir files;
  panel_->answer = files.file("endless.bin");

  struct Watch {
    bool receiving = false;
    bool cancelled = false;
  } watch;
  WebKitNetworkSession* session = webkit_web_view_get_network_session(view());
  const gulong started = g_signal_connect(
      session, "download-started", G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
        g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload*, guint64, gpointer out) {
                           static_cast<Watch*>(out)->receiving = true;
                         }),
                         data);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer out) {
                           if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
                             static_cast<Watch*>(out)->cancelled = true;
                           }
                         }),
                         data);
      }),
      &watch);
  webkit_web_view_load_uri(view(), (world->shop().origin() + "/endless.bin").c_str());
  ASSERT_TRUE(runUntil([&] { return watch.receiving; }));
  ASSERT_EQ(browser.downloadsInProgress(), 1u);

  // A cookie fetch already running when closing begins yields none as well.
  std::optional<std::optional<std::string>> headerDuringClose;
  bool closed = false;
  co::spawn(g_main_context_default(), cookieInto(&browser, &headerDuringClose));
  co::spawn(g_main_context_default(), closeInto(&browser, &closed));
  ASSERT_TRUE(runUntil([&] { return closed && headerDuringClose.has_value(); }));
  g_signal_handler_disconnect(session, started);

  EXPECT_TRUE(watch.cancelled);
  EXPECT_EQ(browser.downloadsInProgress(), 0u);
  EXPECT_EQ(statuses_, std::vector<std::string>{}) << "no texts once closing";
  EXPECT_EQ(*headerDuringClose, std::nullopt);
  EXPECT_EQ(gtk_widget_get_parent(browser.webView()), nullptr) << "the view is detached";

  // Nothing of the website data is left in the closed browser's store.
  struct Fetched {
    bool done = false;
    guint items = 0;
  } data;
  webkit_website_data_manager_fetch(
      webkit_network_session_get_website_data_manager(session), WEBKIT_WEBSITE_DATA_ALL, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer out) {
        GList* items = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
        static_cast<Fetched*>(out)->items = g_list_length(items);
        g_list_free_full(items, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
        static_cast<Fetched*>(out)->done = true;
      },
      &data);
  ASSERT_TRUE(runUntil([&] { return data.done; }));
  EXPECT_EQ(data.items, 0u);

  // Calls after closing do nothing.
  const auto shopMark = world->shop().mark();
  const std::string uri = webkit_web_view_get_uri(view());
  browser.load();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), uri) << "no load was asked for";
  EXPECT_EQ(finish(browser.accountCookieHeader()), std::nullopt);
  finish(browser.close());
  EXPECT_EQ(statuses_, std::vector<std::string>{});

  // The next console starts without the old session's cookie.
  openShownShop();
  const auto requests = world->shop().requestsSince(shopMark);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/");
  EXPECT_TRUE(requests[0]["cookie"].is_null()) << requests[0];
}

TEST_F(ShopBrowserTest, ClosingWhileTheSavePanelIsOpenLeavesNoFileAndNoText) {
  auto& browser = openShownShop();
  const TempDir files;
  const std::string chosen = files.file("report.bin");
  panel_->answer = chosen;
  panel_->hold = true;
  webkit_web_view_load_uri(view(), (world->shop().origin() + "/report.bin").c_str());
  ASSERT_TRUE(runUntil([&] { return panel_->held != nullptr; }));

  bool closed = false;
  co::spawn(g_main_context_default(), closeInto(&browser, &closed));
  ASSERT_TRUE(runUntil([&] { return closed; })) << "a download waiting for its file ends when cancelled";
  EXPECT_EQ(browser.downloadsInProgress(), 0u);

  // The user confirms only now.
  panel_->held();
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(std::filesystem::exists(chosen));
  EXPECT_EQ(statuses_, std::vector<std::string>{});
}

}  // namespace
}  // namespace tovel
