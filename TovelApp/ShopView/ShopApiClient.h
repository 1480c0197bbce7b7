/*
 * Adapts ShopEnrollmentClient to the ShopClient interface, so the model depends on the interface
 * alone. The factory makes a new adapter with its own enrollment client for each call and hands
 * its clock to that client.
 */
#pragma once

#include <memory>

#include "TovelApp/ShopView/ShopConnectionParts.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/ShopAccess/ShopEnrollmentClient.h"

namespace tovel {

// The model's shop client over the shop's pinned HTTPS interface.
class ShopApiClient final : public ShopClient {
 public:
  explicit ShopApiClient(std::shared_ptr<ShopEnrollmentClient> client) : client_(std::move(client)) {}

  co::Task<void> invalidate() override;
  co::Task<ShopAccount> signIn(std::string email, std::string password) override;
  co::Task<std::vector<ShopDeviceStatus>> devices() override;
  co::Task<ShopDeviceStatus> enroll(ShopRegistration registration, std::string name,
                                    const DeviceKeyStore& keys) override;
  co::Task<void> verifyConfiguration(std::optional<double> timeout) override;
  // A plain read rather than a task, so a caller gets the observation without awaiting anything.
  ShopTLSObservation observation() const override { return client_->observation(); }
  co::Task<std::optional<halcyra::Uuid>> sessionAccountID(std::string cookie) override;

 private:
  // Shared, so that a request in progress can hold it beyond this object's life.
  std::shared_ptr<ShopEnrollmentClient> client_;
};

class ShopApiClientFactory final : public ShopClientFactory {
 public:
  // The clock gives the time that proofs are computed at.
  explicit ShopApiClientFactory(co::Clock& clock = co::Clock::system()) : clock_(clock) {}
  std::shared_ptr<ShopClient> make(const ShopBootstrap& setup) override;

 private:
  // Held by reference, so a clock passed in must outlive the factory.
  co::Clock& clock_;
};

}  // namespace tovel
