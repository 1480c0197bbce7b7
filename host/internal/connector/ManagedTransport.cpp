/*
 * Assembles a transport that can fall back to the HTTPS relay, by handing the bind one function
 * that asks whether the relay is available and another that dials it.
 */
#include "host/internal/connector/ManagedTransport.h"

#include <string>

#include "common/SecretBytes.h"

namespace engine::connector {

common::Result<std::shared_ptr<traversal::IntroductionBind>> newManagedTransportBind(
    std::string_view origin, std::string_view rootKey, halcyra::ByteSpan privateKey,
    const traversal::IntroductionIdentity& identity, ManagedTransportSettings settings) {
  // Each function keeps copies of its own.
  const auto key = std::make_shared<const halcyra::SecretBytes>(privateKey);
  // Owned strings, because the functions below can run after the caller's views have gone.
  const std::string originText(origin);
  const std::string root(rootKey);
  const auto timings = settings.relay;

  traversal::RelayAvailability available = [originText, root, identity, timings](const common::Context& context) {
    auto client = httpsrelay::Client::NewClient(originText, nullptr, timings);
    if (!client) return false;
    const bool published = client.value()->fetchPolicy(context, root, identity).ok();
    // This client serves the one policy question and is closed whatever the answer; dialling makes
    // another.
    client.value()->Close();
    return published;
  };
  traversal::RelayDial dial = [originText, root, identity, key, timings](const common::Context& context)
      -> common::Result<std::shared_ptr<traversal::FramedConnection>> {
    auto client = httpsrelay::Client::NewClient(originText, nullptr, timings);
    if (!client) return client.error();
    auto joined = client.value()->JoinApproved(context, root, key->bytes(), identity);
    if (!joined) {
      // No connection exists yet to own the client, so it is closed here; on success
      // OwnedRelayConnection takes it over.
      client.value()->Close();
      return joined.error();
    }
    return std::shared_ptr<traversal::FramedConnection>(
        std::make_shared<OwnedRelayConnection>(std::move(joined.value()), std::move(client.value())));
  };
  return traversal::newFallbackIntroductionBind(origin, rootKey, privateKey, std::move(available), std::move(dial),
                                                identity, std::move(settings.bind));
}

}  // namespace engine::connector
