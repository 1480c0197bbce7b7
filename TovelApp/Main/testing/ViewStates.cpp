/*
 * Builds the states by deriving one from another. busiestShop fills nearly everything; quietShop,
 * connectedShop and withRemote change a copy of it, readyShop starts from connectedShop, and
 * manyShops from quietShop. A field altered in a base therefore reaches the states derived from
 * it, unless they set it themselves.
 */
#include "TovelApp/Main/testing/ViewStates.h"

#include <string>

namespace tovel::testprogram {

namespace {
// Random, but made once for the run: the same shop has the same id in different states, so going
// from one state to another does not change which shop is selected.
const halcyra::Uuid northID = halcyra::Uuid::random();
const halcyra::Uuid southID = halcyra::Uuid::random();
const halcyra::Uuid westID = halcyra::Uuid::random();
}  // namespace

ShopViewState busiestShop() {
  ShopViewState state;
  state.rows = {{northID, "North Shop", "Awaiting approval"},
                {southID, "South Shop", "Approved \u00b7 Not connected"},
                {westID, "West Shop", "Approved \u00b7 Not connected"}};
  state.selected = northID;
  state.selectedRow = state.rows.front();
  state.site = ShopViewState::Site{"https://north.example.test", DeviceAuthorization::pendingApproval};
  state.deviceKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  state.canRequestAccess = true;
  state.email = "ada@example.test";
  state.startupReady = true;
  state.connectionStatus = "Not connected";
  state.runtimeAvailable = true;
  state.error = "The shop could not be reached. Check the network and try again.";
  state.notice = "Access requested. Your administrator approves this Mac in the shop's console.";
  return state;
}

ShopViewState quietShop() {
  auto state = busiestShop();
  state.error.reset();
  state.notice.reset();
  return state;
}

ShopViewState connectedShop() {
  auto state = busiestShop();
  state.site->authorization = DeviceAuthorization::approved;
  state.canRequestAccess = false;
  state.connectionStatus = "Connected";
  state.observationFresh = true;
  state.hasActiveWork = true;
  state.error.reset();
  return state;
}

ShopViewState readyShop() {
  auto state = connectedShop();
  state.connectionStatus = "Not connected";
  state.observationFresh = false;
  state.hasActiveWork = false;
  state.canStartConnection = true;
  state.notice.reset();
  return state;
}

ShopViewState withVPNCard(ShopViewState state) {
  state.startupReady = false;
  state.runtimeNeedsApproval = true;
  state.preparingRuntime = true;
  state.busy = true;
  state.busyMessage = "Starting the VPN component\u2026";
  return state;
}

ShopViewState withRemote(const std::shared_ptr<testsupport::FakePresentation>& session) {
  auto state = busiestShop();
  // The site gives way to the remote setup, while the rows, the error and the notice of the base
  // remain.
  state.site.reset();
  state.startupReady = false;
  state.hasRemote = true;
  state.remote = session;
  return state;
}

ShopViewState manyShops(int count) {
  auto state = quietShop();
  state.rows.clear();
  for (int index = 0; index < count; ++index) {
    // These ids are new at each call, so two lists made here share no shop, even under equal
    // names.
    state.rows.push_back({halcyra::Uuid::random(), "Shop " + std::to_string(index + 1), "Approved \u00b7 Not connected"});
  }
  state.selected = state.rows.front().id;
  state.selectedRow = state.rows.front();
  return state;
}

}  // namespace tovel::testprogram
