// Update checks against an update server on port 443 of this process's own loopback
// (a network namespace of its own), with a private CA standing in for the system roots.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "TovelApp/Updater/TovelUpdater.h"
#include "TovelApp/Updater/testing/RecordingUpdateUser.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/testing/LoopbackTlsServer.h"
#include "common/Base64.h"
#include "common/Ed25519.h"
#include "host/testing/Netns.h"
#include "host/testing/TempDir.h"
#include "host/testing/TestPki.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTlsServer;

constexpr const char* releases = "https://localhost/halcyra-tovel/releases/";

// Returns nothing on success, otherwise the reason for skipping. A new network namespace starts
// with its loopback interface down, so it has to be brought up before a server can be reached
// there. Threads started after this call inherit the namespace, so it has to run before the server
// is made.
std::optional<std::string> loopbackOfOurOwn() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first, so that adding IFF_UP keeps the others. The comma expression
  // sets the bit and then writes the flags back, and is reached only if the read succeeded.
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) return std::string("cannot bring up the loopback interface");
  return std::nullopt;
}

// An update server: a path to its reply body; every request path it saw.
class UpdateServer {
 public:
  // Port 443 lets the tests use https addresses without a port.
  explicit UpdateServer(const engine::testing::TestPki& pki)
      : server_(pki.leafPem(), pki.leafKey(), [this](LoopbackTlsServer::Connection& c) { answer(c); }, 443) {}

  void clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
    paths_.clear();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  // Answers one request per connection. The path is recorded even when nothing is stored under it,
  // so a test can tell that a download was tried. The body is copied under the lock and written
  // after its release, so a slow client does not hold up the test's own calls.
  void answer(LoopbackTlsServer::Connection& connection) {
    const std::string request = connection.readRequest();
    std::istringstream line(request);
    std::string method, path;
    line >> method >> path;
    std::optional<std::string> body;
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      if (auto found = files_.find(path); found != files_.end()) body = found->second;
    }
    const std::string status = body ? "200 OK" : "404 Not Found";
    const std::string content = body.value_or("");
    connection.write("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(content.size()) +
                     "\r\nConnection: close\r\n\r\n" + content);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> paths_;
  // Declared last, so the mutex and maps its handler uses exist before it starts and outlive it on
  // destruction.
  LoopbackTlsServer server_;
};

// Runs whole update checks over TLS against the server above. The namespace and the certificates
// are made once for the suite, while server, signing key, user and download directory are new for
// each test. A test publishes a feed, calls check, and then reads what the user was told, which
// paths were requested and which files were left behind.
class UpdateChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto reason = engine::testing::netnsUnavailableReason()) {
      unavailable_ = new std::string(*reason);
      return;
    }
    // The reason is kept rather than failing here, so that each test's SetUp can skip with it.
    if (auto reason = loopbackOfOurOwn()) {
      unavailable_ = new std::string(*reason);
      return;
    }
    pki_ = new engine::testing::TestPki({"localhost"});
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << *unavailable_;
    server_ = std::make_unique<UpdateServer>(*pki_);
    build_.version = "42";
    build_.updateHost = "localhost";
    build_.feedURL = "https://localhost/halcyra-tovel/appcast.xml";
    // The feed is signed with the same key pair, so a plain publish yields an update that
    // verifies.
    build_.feedPublicKey = halcyra::base64Encode(signer_.publicKey());
  }

  // Publishes a feed of one build whose archive `name` holds `archive`, signed over `signed_`.
  void publish(const std::string& version, const std::string& url, const std::string& archive,
               const std::optional<std::string>& signedBytes = {}, std::optional<std::size_t> length = {}) {
    // The two optional arguments make the feed lie about the archive: one signs other bytes than
    // those served, the other announces another length.
    const std::string over = signedBytes.value_or(archive);
    const auto signature =
        signer_.sign({reinterpret_cast<const std::uint8_t*>(over.data()), over.size()});
    server_->put("/halcyra-tovel/appcast.xml",
                 "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><item><version>" + version +
                     "</version><shortVersion>2.1.0</shortVersion><enclosure url=\"" + url + "\" length=\"" +
                     std::to_string(length.value_or(archive.size())) + "\" edSignature=\"" +
                     halcyra::base64Encode(signature) + "\"/></item></channel></rss>");
    if (url.starts_with("https://localhost/")) {
      server_->put(url.substr(std::string("https://localhost").size()), archive);
    }
  }

  // One user-initiated check, to its end.
  void check() {
    UpdateControllerSettings settings;
    // The server's certificate comes from the private CA, so the client has to be given that CA to
    // accept it.
    settings.transport.caFile = pki_->caPem();
    settings.transport.environmentProxy = false;
    settings.downloads = downloads_.path();
    TovelUpdater updater(main_.get(), build_, user_, settings);
    std::vector<bool> seen;
    updater.observeCanCheck([&](bool value) { seen.push_back(value); });
    updater.start();
    ASSERT_TRUE(updater.canCheck());
    updater.checkForUpdates();
    EXPECT_FALSE(updater.canCheck()) << "a second check may not start while one runs";
    std::atomic<bool> late{false};
    // The loop below blocks in each iteration. This source sits on the same context, so after 30
    // seconds it wakes the loop and ends it even if the check has stalled.
    GSource* guard = g_timeout_source_new_seconds(30);
    g_source_set_callback(
        guard, [](gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(true); return G_SOURCE_REMOVE; },
        &late, nullptr);
    g_source_attach(guard, main_.get());
    while (!(user_.answered() && updater.canCheck()) && !late) g_main_context_iteration(main_.get(), TRUE);
    // Removed before the function returns, as the callback holds a pointer to the local flag.
    g_source_destroy(guard);
    g_source_unref(guard);
    ASSERT_FALSE(late) << "the check did not end";
    // True from starting, false while the check runs, true once it has ended.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
  }

  // Lists regular files only, so an empty directory does not count as a saved update.
  std::vector<std::filesystem::path> saved() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads_.path())) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    return found;
  }

  static inline std::string* unavailable_ = nullptr;
  static inline engine::testing::TestPki* pki_ = nullptr;
  co::PrivateMainContext main_;
  testing::RecordingUpdateUser user_;
  BuildInfo build_;
  halcyra::ed25519::SigningKey signer_ = halcyra::ed25519::SigningKey::generate();
  engine::testing::TempDir downloads_;
  std::unique_ptr<UpdateServer> server_;
};

TEST_F(UpdateChecks, ANewerSignedArchiveIsOfferedFromAPrivateDirectory) {
  const std::string archive(100000, 'z');
  publish("43", std::string(releases) + "Halcyra-Tovel-2.1.0.zip", archive);
  check();
  ASSERT_TRUE(user_.found) << user_.error.value_or("");
  EXPECT_EQ(user_.found->version, "43");
  EXPECT_EQ(user_.found->shortVersion, "2.1.0");
  EXPECT_EQ(user_.found->archive.filename(), "Halcyra-Tovel-2.1.0.zip");
  std::ifstream file(user_.found->archive, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), archive);
  // The archive's own directory must be closed to other accounts, and so must the file itself,
  // whatever the downloads directory allows.
  struct stat directory {};
  ASSERT_EQ(::stat(user_.found->archive.parent_path().c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  struct stat saved {};
  ASSERT_EQ(::stat(user_.found->archive.c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 0777, 0600u);
}

TEST_F(UpdateChecks, NothingIsOfferedThatIsRefusedUnsignedOrNotNewer) {
  struct Case {
    const char* why;
    std::string version;
    std::string url;
    std::optional<std::string> signedBytes;
    std::optional<std::size_t> length;
    std::optional<std::string> error;  // none: up to date
    bool archiveFetched;
  };
  const std::string good = std::string(releases) + "Halcyra-Tovel-2.1.0.zip";
  // The archive served is 5000 bytes in each case. An announced 6000 lets the download finish and
  // fails the comparison of sizes afterwards, while an announced 4000 becomes the download limit
  // and stops it. The cases with archiveFetched false must end on the feed alone: the version is
  // not newer, or the address is refused before any request for the archive.
  const Case cases[] = {
      {"the same build", "42", good, {}, {}, {}, false},
      {"an older build", "41.9", good, {}, {}, {}, false},
      {"a signature over other bytes", "43", good, std::string("other"), {}, "The update's signature is not valid.",
       true},
      {"an archive outside the releases", "43", "https://localhost/halcyra-tovel/Halcyra-Tovel-2.1.0.zip", {}, {},
       "This update does not belong to Halcyra Tovel.", false},
      {"an archive on another host", "43", "https://elsewhere.test/halcyra-tovel/releases/Halcyra-Tovel-2.zip", {},
       {}, "This update does not belong to Halcyra Tovel.", false},
      {"a shorter archive than announced", "43", good, {}, std::size_t{6000},
       "The update is not the size the feed announced.", true},
      {"a longer archive than announced", "43", good, {}, std::size_t{4000},
       "The update is larger than expected.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Server and user are emptied for each case, or the paths and answers of the previous one
    // would count again.
    server_->clear();
    user_ = {};
    publish(c.version, c.url, std::string(5000, 'a'), c.signedBytes, c.length);
    check();
    EXPECT_FALSE(user_.found);
    EXPECT_EQ(user_.upToDate, !c.error);
    EXPECT_EQ(user_.error, c.error);
    const auto paths = server_->paths();
    // The feed request is always the first path, so more than one means that the archive was
    // requested too.
    EXPECT_EQ(paths.size() > 1, c.archiveFetched) << paths.size();
    // Size and signature are checked in memory, so a refused archive must leave no file.
    EXPECT_TRUE(saved().empty());
  }
}

TEST_F(UpdateChecks, AnUnreachableOrBrokenFeedEndsTheCheckWithASentence) {
  check();  // nothing published: 404
  EXPECT_EQ(user_.error, "The update server refused the request.");
  user_ = {};
  // This reply has status 200 but its elements are never closed, so the failure comes from parsing
  // and not from the server's refusal as above.
  server_->put("/halcyra-tovel/appcast.xml", "<rss><channel>");
  check();
  EXPECT_EQ(user_.error, "The update feed could not be read.");
}

}  // namespace
}  // namespace tovel
