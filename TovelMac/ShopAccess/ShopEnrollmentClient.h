#pragma once

// The client of one shop's HTTPS interface: JSON over HTTPS to the setup's origin,
// with TLS pinned by a ShopTrust of its own.
//
//   auto client = ShopEnrollmentClient::make(setup);
//   co_await client->signIn(email, password);
//   auto devices = co_await client->devices();
//   client->invalidate();                  // the waiting request fails with cancelled
//
// An actor confined to the main context: its operations are tasks there, so they
// touch the account and CSRF token one piece at a time and interleave only where they
// await the network; invalidate() may run while a sign-in waits, which then fails
// with UrlLoadingError cancelled. Made only by make(): every operation keeps the
// client alive until it ends.

#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/HttpsClient.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/ShopAccess/ShopAccount.h"
#include "TovelMac/ShopAccess/ShopDeviceStatus.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"
#include "TovelMac/ShopAccess/ShopSessionDelegate.h"
#include "TovelMac/ShopAccess/ShopTLSObservation.h"
#include "common/Uuid.h"

namespace tovel {

class ShopEnrollmentClient : public std::enable_shared_from_this<ShopEnrollmentClient> {
 public:
  static constexpr std::size_t maximumReplySize = 131072;
  static constexpr std::string_view pathPrefix = "/api/";
  static constexpr std::size_t maximumErrorLength = 300;
  static constexpr const char* defaultRefusal = "This shop could not complete the request.";
  static constexpr const char* passwordSetupRefusal = "Finish your account's password setup in Halcyra first.";

  // A request's own time-out (longest wait for the next byte) and every request's
  // bound, in seconds.
  static constexpr double defaultRequestTimeout = 60;
  static constexpr double resourceTimeout = 30;

  // Body keys and their texts.
  using Body = std::map<std::string, std::string>;

  // Throws what ShopTrust's construction throws. The clock gives the time that proofs
  // are computed at.
  static std::shared_ptr<ShopEnrollmentClient> make(ShopBootstrap setup, co::Clock& clock = co::Clock::system());
  ~ShopEnrollmentClient();
  ShopEnrollmentClient(const ShopEnrollmentClient&) = delete;
  ShopEnrollmentClient& operator=(const ShopEnrollmentClient&) = delete;

  const ShopBootstrap& setup() const { return setup_; }
  const std::optional<ShopAccount>& account() const { return account_; }
  const std::optional<std::string>& csrf() const { return csrf_; }

  // The trust's last observation, read under its lock.
  ShopTLSObservation observation() const;
  // Forgets the account and token and ends every request of this client for good.
  void invalidate();

  // The transfer that send() starts for these arguments. Throws invalidResponse for a
  // path outside "/api/".
  HttpsRequest request(std::string_view path, const std::optional<Body>& body, const std::optional<std::string>& cookie,
                       std::optional<double> timeout) const;
  // A time-out given in seconds, bounded to 1 to 15; none keeps the request's own 60.
  static co::Duration requestTimeout(std::optional<double> seconds);

  // One request, its reply decoded as Reply (Reply::fromJson). A body makes it a POST.
  // Throws ShopHTTPError for refusals and replies that make no sense; failures of the
  // loading (TLS refusals and cancellation among them) as UrlLoadingError, unchanged.
  template <typename Reply>
  co::Task<Reply> send(std::string path, std::optional<Body> body = std::nullopt,
                       std::optional<std::string> cookie = std::nullopt, std::optional<double> timeout = std::nullopt);

  // Signs in and keeps the account and its CSRF token; refuses an account that still
  // has to set its password.
  co::Task<void> signIn(std::string email, std::string password);
  // Enrolls this computer's device key for the signed-in account. Checks the shop and
  // the account first (wrongShop), the challenge's member and request (wrongMember)
  // before any proof; the key store's errors pass through. `keys` must outlive it.
  co::Task<ShopDeviceStatus> enroll(ShopRegistration registration, std::string name, const DeviceKeyStore& keys);
  // The signed-in account's devices, in the shop's order.
  co::Task<std::vector<ShopDeviceStatus>> devices();
  // wrongShop unless the shop requires accounts and names exactly the setup's origin.
  co::Task<void> verifyConfiguration(std::optional<double> timeout = std::nullopt);
  // The account that a browser's session cookie belongs to, if any.
  co::Task<std::optional<halcyra::Uuid>> sessionAccountID(std::string cookie);

 private:
  ShopEnrollmentClient(ShopBootstrap setup, co::Clock& clock);

  // The request and every rule of the reply but its decoding: the 2xx body as JSON.
  co::Task<nlohmann::json> sendForJson(std::string path, std::optional<Body> body, std::optional<std::string> cookie,
                                       std::optional<double> timeout);

  const ShopBootstrap setup_;
  co::Clock& clock_;
  const ShopSessionDelegate delegate_;
  HttpsClient session_;
  std::optional<ShopAccount> account_;
  std::optional<std::string> csrf_;
};

template <typename Reply>
co::Task<Reply> ShopEnrollmentClient::send(std::string path, std::optional<Body> body,
                                           std::optional<std::string> cookie, std::optional<double> timeout) {
  const auto self = shared_from_this();
  const nlohmann::json reply = co_await sendForJson(std::move(path), std::move(body), std::move(cookie), timeout);
  try {
    co_return Reply::fromJson(reply);
  } catch (const std::exception&) {
    throw ShopHTTPError::invalidResponse();
  }
}

}  // namespace tovel
