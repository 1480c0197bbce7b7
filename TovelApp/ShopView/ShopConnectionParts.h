#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovelCore/Setup/ShopBootstrap.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/ShopAccess/ShopAccount.h"
#include "TovelMac/ShopAccess/ShopDeviceStatus.h"
#include "TovelMac/ShopAccess/ShopTLSObservation.h"
#include "common/Uuid.h"

namespace tovel {

// One shop API client, pinned to one shop's setup, as the model's actions use it: the
// latest request's or connection's. Once invalidated it is never used again.
class ShopClient {
 public:
  virtual ~ShopClient() = default;
  // Never fails.
  virtual co::Task<void> invalidate() = 0;

  // The signed-in account; throws the client's errors.
  virtual co::Task<ShopAccount> signIn(std::string email, std::string password) = 0;
  // The signed-in account's devices, in the shop's order.
  virtual co::Task<std::vector<ShopDeviceStatus>> devices() = 0;
  // Enrolls this computer's device key; `keys` must outlive the call.
  virtual co::Task<ShopDeviceStatus> enroll(ShopRegistration registration, std::string name,
                                            const DeviceKeyStore& keys) = 0;
  // Returns when the shop answers as itself; a time-out in seconds, none for the
  // client's own.
  virtual co::Task<void> verifyConfiguration(std::optional<double> timeout) = 0;
  // The last TLS pin observation.
  virtual ShopTLSObservation observation() const = 0;
  // The account that a browser's session cookie belongs to, if any.
  virtual co::Task<std::optional<halcyra::Uuid>> sessionAccountID(std::string cookie) = 0;
};

// Makes the clients: the real one over HTTPS in the application, a scripted one in tests.
class ShopClientFactory {
 public:
  virtual ~ShopClientFactory() = default;
  // Throws when the setup's certificates cannot be read.
  virtual std::shared_ptr<ShopClient> make(const ShopBootstrap& setup) = 0;
};

// The shop console's browser: closing stops its loads and downloads and removes its
// website data. Never fails.
class ShopConsole {
 public:
  virtual ~ShopConsole() = default;
  // The toolkit's widget that shows the console (the web view).
  virtual std::shared_ptr<void> view() = 0;
  // Loads the shop's console page.
  virtual void load() = 0;
  virtual co::Task<void> close() = 0;
  // "name=value" of the shop's session cookie; none without one or while closing.
  virtual co::Task<std::optional<std::string>> accountCookieHeader() = 0;
};

}  // namespace tovel
