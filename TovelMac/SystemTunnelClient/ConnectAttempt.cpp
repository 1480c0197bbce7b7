/*
 * Runs one connect from validation to a connected tunnel, with connect recording the error that
 * connectAttempt throws. connectAttempt activates the component, settles earlier tunnels, and
 * writes and reloads the shop's profile. startAndHandOver then starts the session, lets
 * exchangeStartKey obtain the provider's offer and seal the key, sends the envelope and waits for
 * the connection. The attempts share generation_: each stores its own token there, and
 * check(token) between waits ends an attempt that a newer operation has replaced.
 */
#include <exception>
#include <optional>
#include <utility>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/Detached.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"
#include "TovelMac/SystemTunnelClient/ProviderMessages.h"
#include "TovelMac/SystemTunnelClient/ShopVpnProfile.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel {

co::Task<void> SystemTunnelClient::connect(TunnelProfile profile, ConnectionProgress progress) {
  // Cleared up front, so that what is read after this connect does not stem from an earlier one.
  // The cleanup error is not among them; it changes when a failed attempt settles its tunnel.
  lastStartError_.reset();
  lastServiceError_.reset();
  lastTunnelBeforeStop_.reset();
  try {
    auto attempt = connectAttempt(std::move(profile), std::move(progress));
    co_await std::move(attempt);
  } catch (const std::exception& error) {
    lastStartError_ = ConnectionErrorCode::from(error);
    throw;
  }
}

co::Task<void> SystemTunnelClient::connectAttempt(TunnelProfile profile, ConnectionProgress progress) {
  // Taking the token first makes every older attempt stale, even when this one fails at once.
  const halcyra::Uuid token = halcyra::Uuid::random();
  generation_ = token;
  if (!progress) progress = [](NativeConnectionStage) {};
  // Both tests come before the first wait, so a bad profile or an unsigned build fails before the
  // component is activated or a tunnel is touched.
  profile.validate(clock().unixSeconds());
  if (!isSignedBuild()) throw TovelError(TovelError::keyUnavailable);

  auto activation = activate(progress);
  co_await std::move(activation);
  co_await check(token);
  const auto managers = co_await loadManagers();
  co_await check(token);

  // Every earlier tunnel of the provider, the shop's own included, is settled first.
  for (const auto& manager : runningFirst(managers)) {
    co_await check(token);
    co_await stopAndSettle(manager);
  }
  // With no managers nothing has been awaited since the check after loading, so a second one would
  // tell nothing new.
  if (!managers.empty()) co_await check(token);

  std::shared_ptr<VpnManager> manager;
  // The first stored profile of this shop is written over; later ones for the same shop are left
  // as they are. Without a match a new manager is made.
  for (const auto& candidate : managers) {
    if (storedProfileMatches(*candidate, profile.site().trust.siteID)) {
      manager = candidate;
      break;
    }
  }
  if (!manager) manager = services_.platform->makeManager();
  ShopVpnProfile::write(manager->profile(), profile, providerID_);
  progress(NativeConnectionStage::savingConfiguration);

  co_await check(token);
  co_await manager->saveToPreferences();
  co_await check(token);
  co_await manager->loadFromPreferences();
  co_await check(token);
  // Set only after the save and the reload have succeeded and the token still holds, so a failed
  // save does not make this manager the active one.
  active_ = manager;
  profile_ = profile;
  progress(NativeConnectionStage::startingComponent);

  // A coroutine may not await inside a catch handler, and the cleanup has to await. The exception
  // is therefore kept here and handled after the try block.
  std::exception_ptr failure;
  try {
    auto handOver = startAndHandOver(manager, profile, token, progress);
    co_await std::move(handOver);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  // Only the owner of the tunnel cleans up after it; a newer operation owns it otherwise.
  if (generation_ == token) {
    manager->connection().stopTunnel();
    try {
      co_await settle(manager);
      lastCleanupError_.reset();
    } catch (const std::exception& error) {
      // A failed settle is only recorded. The caller gets the error that broke the attempt, which
      // is rethrown below.
      lastCleanupError_ = ConnectionErrorCode::from(error);
    }
  }
  std::rethrow_exception(failure);
}

co::Task<void> SystemTunnelClient::startAndHandOver(std::shared_ptr<VpnManager> manager, TunnelProfile profile,
                                                    halcyra::Uuid token, ConnectionProgress progress) {
  VpnConnection& session = manager->connection();
  if (!session.isProviderSession()) throw TovelError(TovelError::invalidConfiguration);
  // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
  TunnelStartOptions options{.halcyraStart = 1, .attempt = profile.attempt().upperText()};
  co_await session.startTunnel(std::move(options));

  const halcyra::Bytes envelope = co_await exchangeStartKey(session, profile, token, progress);
  co_await check(token);
  progress(NativeConnectionStage::startingComponent);

  const halcyra::Bytes reply =
      co_await providerMessage(session, ProviderMessages::keyEnvelope(envelope), keyEnvelopeTimeout);
  // Longer than any acceptance: a refusal.
  if (reply.size() > maximumEnvelopeReply) throw TunnelHandoffFailure(TunnelHandoffFailure::invalidEnvelope);
  // A reply that is not JSON leaves through the DecodingError that accepted throws, not as
  // invalidEnvelope.
  if (!ProviderMessages::accepted(reply)) throw TunnelHandoffFailure(TunnelHandoffFailure::invalidEnvelope);

  co_await waitUntilConnected(session, token, progress);
}

co::Task<halcyra::Bytes> SystemTunnelClient::exchangeStartKey(VpnConnection& session, const TunnelProfile& profile,
                                                              halcyra::Uuid token, ConnectionProgress& progress) {
  // Built once and sent again unchanged in every round.
  const halcyra::Bytes challenge = TunnelKeyHandoff::challengeMessage(profile, clock().unixSeconds());

  // The provider makes its offer only once its start-up is under way: ask until it does.
  const co::Duration deadline = clock().continuousNow() + keyChallengeWindow;
  std::optional<halcyra::Bytes> offer;
  for (;;) {
    // Tested before each round and not during one, so the last round may overrun the window. With
    // a 15 s window, a 1 s timeout and a 0.2 s pause, the last challenge goes out at 14.4 s and
    // the loop gives up at 15.6 s.
    if (!(clock().continuousNow() < deadline)) throw TunnelHandoffFailure(TunnelHandoffFailure::providerUnavailable);
    co_await check(token);
    try {
      offer = co_await providerMessage(session, challenge, keyChallengeTimeout);
    } catch (const std::exception&) {
      // No offer yet; the next challenge follows the pause.
    }
    if (offer) break;
    co_await clock().sleepFor(keyChallengePause);
  }
  co_await check(token);
  progress(NativeConnectionStage::authorizingKey);

  co::Clock* clockForKeys = services_.clock;
  const DeviceKeyStore keys(
      DeviceKeyStore::Services{.secrets = services_.secrets,
                               .seal = &TunnelKeyHandoff::seal,
                               .now = [clockForKeys] { return clockForKeys->unixSeconds(); }},
      std::nullopt, profile.site().trust.siteID);
  // The secret store blocks: the seal runs off the main loop.
  const auto seal = [&keys, &profile, &offer] { return keys.sealStartKey(profile, *offer); };
  halcyra::Bytes envelope = co_await co::runDetached(seal);
  co_return envelope;
}

co::Task<void> SystemTunnelClient::waitUntilConnected(VpnConnection& session, halcyra::Uuid token,
                                                      ConnectionProgress& progress) {
  // On the continuous clock: a step of the wall clock must neither stretch nor cut the wait.
  const co::Duration deadline = clock().continuousNow() + connectedWait;
  bool progressed = false;
  for (bool first = true;; first = false) {
    // Later rounds follow a pause in which another operation may have taken over; the first looks
    // at the status at once.
    if (!first) co_await check(token);
    if (session.status() == VpnStatus::connected) {
      progress(NativeConnectionStage::checkingShop);
      co_return;
    }
    const VpnStatus moving = session.status();
    // Until the tunnel has been seen moving, disconnected may just be the state before it got
    // going and is waited out. Afterwards it means that the connection failed.
    if (moving == VpnStatus::connecting || moving == VpnStatus::reasserting) progressed = true;
    const VpnStatus now = session.status();
    // Connected is tested above, so a tunnel that is up at the last poll still counts even though
    // the deadline has come. Invalid ends the wait whether or not the tunnel has moved.
    if (clock().continuousNow() >= deadline || now == VpnStatus::invalid ||
        (progressed && now == VpnStatus::disconnected)) {
      // The platform's own reason is preferred; staleObservation stands in when it has none, also
      // after a plain timeout.
      auto lastError = co_await session.lastDisconnectError();
      if (lastError) throw *lastError;
      throw TovelError(TovelError::staleObservation);
    }
    co_await clock().sleepFor(pollInterval);
  }
}

}  // namespace tovel
