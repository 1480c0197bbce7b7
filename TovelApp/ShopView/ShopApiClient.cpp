/*
 * Forwards the model's shop requests to a ShopEnrollmentClient and passes its results back. Text
 * arguments are taken by value and moved on, so they live in the coroutine while it is suspended.
 */
#include "TovelApp/ShopView/ShopApiClient.h"

namespace tovel {

// Each call holds the client, so a model that drops it mid-request leaves nothing dangling.

co::Task<void> ShopApiClient::invalidate() {
  client_->invalidate();
  co_return;
}

co::Task<ShopAccount> ShopApiClient::signIn(std::string email, std::string password) {
  auto client = client_;
  co_await client->signIn(std::move(email), std::move(password));
  // The account is read from the client only after the awaited sign-in has returned; a sign-in
  // that throws leaves before this dereference.
  co_return *client->account();
}

co::Task<std::vector<ShopDeviceStatus>> ShopApiClient::devices() {
  auto client = client_;
  co_return co_await client->devices();
}

// Unlike the other arguments, keys stays a reference, so the caller must keep the key store alive
// until the task has finished.
co::Task<ShopDeviceStatus> ShopApiClient::enroll(ShopRegistration registration, std::string name,
                                                 const DeviceKeyStore& keys) {
  auto client = client_;
  co_return co_await client->enroll(std::move(registration), std::move(name), keys);
}

co::Task<void> ShopApiClient::verifyConfiguration(std::optional<double> timeout) {
  auto client = client_;
  co_await client->verifyConfiguration(timeout);
}

co::Task<std::optional<halcyra::Uuid>> ShopApiClient::sessionAccountID(std::string cookie) {
  auto client = client_;
  co_return co_await client->sessionAccountID(std::move(cookie));
}

std::shared_ptr<ShopClient> ShopApiClientFactory::make(const ShopBootstrap& setup) {
  return std::make_shared<ShopApiClient>(ShopEnrollmentClient::make(setup, clock_));
}

}  // namespace tovel
