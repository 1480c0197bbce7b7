#pragma once

// States of the window's model that the checks show, as the model would publish them.

#include <memory>

#include "TovelApp/ShopView/ShopViewState.h"
#include "TovelApp/ShopView/testing/FakePresentation.h"

namespace tovel::testprogram {

// A paired shop awaiting approval among three, selected, with every line of the root
// view filled.
ShopViewState busiestShop();
// The same without the error and notice lines.
ShopViewState quietShop();
// The selected shop approved and connected.
ShopViewState connectedShop();
// The same shop not connected, ready to connect.
ShopViewState readyShop();
// The VPN setup card with its hint while the check runs.
ShopViewState withVPNCard(ShopViewState state);
// The session's remote setup in the place of the selected shop.
ShopViewState withRemote(const std::shared_ptr<testsupport::FakePresentation>& session);
// `count` shops, the first selected, none connected.
ShopViewState manyShops(int count);

}  // namespace tovel::testprogram
