#pragma once

#include "TovelMac/Runtime/HttpsClient.h"
#include "TovelMac/ShopAccess/ShopSessionDelegate.h"

namespace tovel {

// The HTTPS transport's trust hook for a client of one shop: every handshake becomes a
// server-trust challenge for the request's host, answered by the delegate. The hook
// keeps the shop's trust alive itself.
TrustHook shopTrustHook(const ShopSessionDelegate& delegate);

}  // namespace tovel
