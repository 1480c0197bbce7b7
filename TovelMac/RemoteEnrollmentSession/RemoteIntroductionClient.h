#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Remote/RemoteEnrollmentClaim.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/HttpsClient.h"
#include "TovelMac/Runtime/Task.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// The HTTPS client of a shop's coordination service during a remote setup: posts the
// signed claim, polls with the ticket for the shop's signed offer, closes the ticket.
// It talks to its one origin only, with the system's roots, keeps no cookies, follows
// no redirect and takes only small, plain 200 replies; a reply it refuses invalidates
// it, and an invalidated client fails every later call without reaching the network.
// Offers are not judged here: the remote setup verifies them.
class RemoteIntroductionClient final {
 public:
  static constexpr std::size_t maximumBodySize = 32768;
  static constexpr std::size_t tokenSize = 43;
  static constexpr auto idleTimeout = std::chrono::seconds(8);
  static constexpr auto totalTimeout = std::chrono::seconds(12);

  struct Ticket {
    halcyra::Uuid requestID;
    std::string token;
    std::int64_t expiresAt = 0;
  };

  struct State {
    std::string phase;
    std::optional<SignedDocument> offer;
  };

  // origin: "https://" with a host and an optional port, nothing else, in its
  // canonical text (invalidConfiguration otherwise). The clock gives the current time
  // for the ticket's expiry. rootsFile replaces the system's roots (tests only).
  explicit RemoteIntroductionClient(std::string origin, co::Clock& clock = co::Clock::system(),
                                    std::string rootsFile = {});

  const std::string& origin() const { return origin_; }

  // Posts the claim; the ticket must carry a 43-byte token and the claim's expiry and
  // must not have run out (staleObservation).
  co::Task<Ticket> start(RemoteEnrollmentClaim claim);
  co::Task<State> poll(Ticket ticket);
  co::Task<void> close(Ticket ticket);

  // Ends the transfers in flight; every later call fails at once.
  void invalidate();
  // After invalidate(), or after a reply this client refused.
  bool isInvalidated() const { return session_.isInvalidated(); }

  // The request routine behind the three calls: the reply body of a POST of the JSON
  // body to origin + path. invalidConfiguration for a body over 32768 bytes;
  // staleObservation for a reply other than 200, announcing more than 32768 bytes or
  // setting a cookie, and invalidConfiguration for a reply body over 32768 bytes, both
  // after invalidating this client; the transport's errors pass through.
  co::Task<halcyra::Bytes> post(std::string path, halcyra::Bytes body);

 private:
  std::string origin_;
  co::Clock& clock_;
  HttpsClient session_;
};

// "RemoteTicket(<private>)": the token is never shown.
std::ostream& operator<<(std::ostream& out, const RemoteIntroductionClient::Ticket& ticket);

}  // namespace tovel
