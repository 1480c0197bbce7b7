/*
 * Checks how a probe is built and which onboarding requests are let through, without a shop to
 * talk to. The construction cases each start from a valid site, change at most one input and
 * compare the error; their transport drops what it is given, so the accepted case yields a probe
 * that is up but has no handshake. The request cases use a client whose dialer counts its calls
 * and then fails, which separates a request stopped by the rules from one that got as far as
 * connecting.
 */
#include "host/internal/connector/Probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/Base64.h"
#include "common/Digest.h"
#include "host/internal/connector/OnboardingRequest.h"
#include "host/internal/connector/ShopSetup.h"
#include "host/internal/wireguard/X25519.h"

namespace engine::connector {
namespace {

using common::Context;

// A transport that carries nothing: receivers wait until it closes.
class SilentBind : public wireguard::Bind {
 public:
  // Clears the closed flag, so the bind can be opened again after a close. The receiver captures
  // `this`, so the bind must outlive any thread that is still inside it.
  wireguard::Result<wireguard::BindOpening> open(std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    closed_ = false;
    wireguard::BindOpening opening;
    opening.port = port;
    opening.receivers.push_back([this](auto, auto, auto) -> wireguard::Result<std::size_t> {
      std::unique_lock waiting(mutex_);
      // The predicate covers spurious wake-ups and a close that came before the wait began;
      // without it the receiver could sleep forever.
      changed_.wait(waiting, [this] { return closed_; });
      return wireguard::Error::closedConnection();
    });
    return opening;
  }
  wireguard::Status close() override {
    std::lock_guard lock(mutex_);
    // Set under the mutex, since otherwise a receiver between its check and its wait could miss
    // the notification and hang.
    closed_ = true;
    changed_.notify_all();
    return wireguard::Status::success();
  }
  wireguard::Status setMark(std::uint32_t) override { return wireguard::Status::success(); }
  // Reports success for packets it drops, so the device sees no transport error and its handshake
  // simply stays incomplete.
  wireguard::Status send(std::span<const std::span<const std::uint8_t>>, const wireguard::Endpoint&) override {
    return wireguard::Status::success();
  }
  // Parses for real, because the "settings refused" case depends on the text "no endpoint" being
  // rejected.
  wireguard::Result<wireguard::Endpoint> parseEndpoint(std::string_view text) override {
    auto endpoint = wireguard::Endpoint::parse(text);
    if (!endpoint) return wireguard::Error::invalidArgument("endpoint");
    return *endpoint;
  }
  std::size_t batchSize() const override { return 1; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = true;
};

// A site that passes validation. The issuer digest has to agree with the bundle, which is left
// empty here, so it is the digest of zero bytes. The leaf pin only needs the right form, as no
// case gets to a TLS handshake. The private half of the host key is thrown away, so nobody could
// answer for this shop.
PublicSite validSite() {
  ShopSetup setup;
  setup.version = 2;
  setup.siteID = "6f1c2a9e-3b7d-4e10-9a55-0c2d8e7f4b31";
  setup.name = "Harbour Street";
  setup.hostPublicKey = halcyra::base64Encode(*wireguard::x25519::publicKey(wireguard::x25519::generatePrivateKey()));
  setup.httpsOrigin = "https://shop.example.com:3443";
  setup.destination = "10.203.0.1";
  setup.issuerSHA256 = halcyra::sha256LowerHex({});  // empty bundle: platform roots
  setup.leafSHA256 = std::string(64, 'a');
  return publicSiteFromSetup(setup);
}

TEST(ProbeTest, BuildRefusesWhatItMustNotTrust) {
  const auto key = wireguard::x25519::generatePrivateKey();
  struct Case {
    const char* name;
    std::function<void(PublicSite&)> change;
    std::string clientIP;
    bool withBind;
    std::string endpoint;
    // No value means that the build must succeed.
    std::optional<common::Error> expected;
  };
  const auto keep = [](PublicSite&) {};
  const Case cases[] = {
      {"valid", keep, "10.203.0.2", true, "127.0.0.1:51821", std::nullopt},
      {"no transport", keep, "10.203.0.2", false, "127.0.0.1:51821", common::errors::invalidConfiguration},
      {"site rules", [](PublicSite& s) { s.config.listenPort = 80; }, "10.203.0.2", true, "127.0.0.1:51821",
       common::errors::invalidConfiguration},
      {"bundle digest", [](PublicSite& s) { s.config.caSHA256 = std::string(64, '0'); }, "10.203.0.2", true,
       "127.0.0.1:51821", common::errors::invalidConfiguration},
      {"host key", [](PublicSite& s) { s.publicKey = halcyra::base64Encode(std::vector<std::uint8_t>(32, 0)); },
       "10.203.0.2", true, "127.0.0.1:51821", common::errors::invalidPeer},
      {"public client address", keep, "8.8.8.8", true, "127.0.0.1:51821", common::errors::invalidConfiguration},
      {"client address is the destination", keep, "10.203.0.1", true, "127.0.0.1:51821",
       common::errors::invalidConfiguration},
      {"client address of the other family", keep, "fd00:203::2", true, "127.0.0.1:51821",
       common::errors::invalidConfiguration},
      {"client address with zone", keep, "10.203.0.2%lo", true, "127.0.0.1:51821",
       common::errors::invalidConfiguration},
      {"settings refused", keep, "10.203.0.2", true, "no endpoint", common::errors::probeConfigurationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh site for each case, because `change` edits it in place.
    PublicSite site = validSite();
    c.change(site);
    auto probe = newProbeWithBind(site, c.clientIP, key.span(), c.withBind ? std::make_shared<SilentBind>() : nullptr,
                                  c.endpoint);
    if (c.expected) {
      ASSERT_FALSE(probe);
      EXPECT_EQ(probe.error(), *c.expected);
    } else {
      ASSERT_TRUE(probe) << probe.error();
      EXPECT_FALSE((*probe)->HandshakeVerified());
      // The stack must carry the client address of the case, not the shop's.
      EXPECT_EQ((*probe)->network()->address(), *common::IPAddress::parse(c.clientIP));
    }
  }
}

TEST(ProbeTest, OnboardingRequestRulesHoldBeforeAnythingIsSent) {
  // Atomic because the client may call the dialer from another thread.
  std::atomic<int> dials{0};
  httpclient::HttpClientSettings settings;
  settings.dialer = [&](const Context&, std::string_view, std::uint16_t)
      -> common::Result<std::unique_ptr<netstack::TcpConnection>> {
    ++dials;
    return netstack::errors::networkUnreachable;
  };
  httpclient::HttpClient client(settings);
  const std::string origin = "https://shop.example.com:3443";
  struct Case {
    const char* path;
    std::size_t bodySize;
    common::Error expected;
    // Tells the outcomes apart by effect as well as by error: 0 means stopped before connecting, 1
    // means dialled once with no second try.
    int dialled;
  };
  // The two create cases sit on either side of the limit: 4097 bytes are refused with no dial,
  // while 4096 bytes pass and fail only at the dialer. The path cases differ from a valid path by
  // a capital letter, a trailing slash or a missing last part, so the match has to be exact.
  const Case cases[] = {
      {"/api/onboarding/health", 1, common::errors::invalidConfiguration, 0},
      {"/api/onboarding/Status", 0, common::errors::invalidConfiguration, 0},
      {"/api/onboarding/status/", 0, common::errors::invalidConfiguration, 0},
      {"/api/onboarding/", 0, common::errors::invalidConfiguration, 0},
      {"/api/onboarding/create", 4097, common::errors::invalidConfiguration, 0},
      // Past the rules: the request is sent and the transport fails.
      {"/api/onboarding/create", 4096, common::errors::employeeServiceUnavailable, 1},
      {"/api/onboarding/health", 0, common::errors::employeeServiceUnavailable, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(c.bodySize) + " bytes");
    // The counter is shared by the whole loop and must start each case at zero.
    dials = 0;
    // A run of opening braces is not valid JSON, yet the 4096-byte case still dials: the body is
    // judged by its size, not its content.
    const halcyra::Bytes body(c.bodySize, '{');
    auto reply = sendOnboardingRequest(Context::background(), client, origin, c.path, body);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.expected);
    EXPECT_EQ(dials, c.dialled);
  }
}

}  // namespace
}  // namespace engine::connector
