/*
 * Runs an introduction through the coordination service, from a ticket to an open direct
 * connection. Introduce drives the order: Start obtains the ticket, pollFor waits for the signed
 * challenge and later for the signed offer, and the proof is posted between them. All calls go
 * through post, which sets the size limits and turns a failed exchange into one error. The
 * ticket's expiry bounds everything after Start, and guards close the ticket and an unfinished
 * session on the way out.
 */
#include "host/internal/traversal/IntroductionClient.h"

#include "common/Digest.h"
#include "host/internal/common/AtExit.h"
#include "host/internal/common/HttpsOrigin.h"
#include "host/internal/traversal/IntroductionChallenge.h"
#include "host/internal/traversal/IntroductionProof.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::traversal {
namespace {

using common::errors::shopIntroductionUnavailable;
constexpr std::size_t largestRequest = 32768;
constexpr std::size_t largestReply = 131072;
constexpr std::size_t tokenLength = 43;
constexpr std::int64_t longestTicket = 95;
constexpr std::int64_t offerVersion = 2;

httpclient::HttpClientSettings clientSettings(const IntroductionTimings& timings) {
  httpclient::HttpClientSettings settings;
  settings.roots = httpclient::TrustRoots::platform();
  settings.proxy = httpclient::ProxyPolicy::environment;
  settings.refuseRedirects = true;
  // Polls follow each other four times a second.
  settings.reuseConnections = true;
  // This limits one request; the length of a whole introduction is bounded by the context made in
  // Introduce.
  settings.timeout = timings.requestLimit;
  return settings;
}

}  // namespace

// The settings are built from the timings_ member, which works because it is declared before http_
// and so is initialised first.
IntroductionClient::IntroductionClient(std::string origin, IntroductionTimings timings, UnixClock now)
    : origin_(std::move(origin)), timings_(timings), now_(std::move(now)), http_(clientSettings(timings_)) {}

common::Result<std::shared_ptr<IntroductionClient>> IntroductionClient::newIntroductionClient(
    std::string_view origin, IntroductionTimings timings, UnixClock now) {
  // An empty clock is refused here because calling an empty std::function would throw later, in
  // the middle of an introduction.
  if (!common::HttpsOrigin::parse(origin) || !now) return shopIntroductionUnavailable;
  return std::make_shared<IntroductionClient>(std::string(origin), timings, std::move(now));
}

common::Result<halcyra::Bytes> IntroductionClient::post(const common::Context& context, std::string_view path,
                                                        const std::optional<std::string>& body) {
  // Callers hand over the result of EncodeJSON unopened, so a body that could not be written ends
  // here. A text of exactly 32768 bytes still passes.
  if (!body || body->size() > largestRequest) return shopIntroductionUnavailable;
  httpclient::HttpRequest request;
  request.method = httpclient::Method::post;
  request.url = origin_ + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = halcyra::toBytes(*body);
  request.maxBodyBytes = largestReply;
  auto response = http_.perform(context, request);
  // Other success codes, such as 204, are refused as well.
  if (!response || response->status != 200) return shopIntroductionUnavailable;
  return std::move(response->body);
}

// Defined in this source file because Start and Poll, its users, are here too; use from another
// file would need the definition there.
template <typename Reply>
common::Result<Reply> IntroductionClient::postFor(const common::Context& context, std::string_view path,
                                                  const std::optional<std::string>& body) {
  auto replied = post(context, path, body);
  if (!replied) return replied.error();
  Reply reply{};
  if (!common::DecodeJSON(replied.value(), reply)) return shopIntroductionUnavailable;
  return reply;
}

common::Result<IntroductionTicket> IntroductionClient::Start(const common::Context& context,
                                                             const IntroductionIdentity& identity) {
  const IntroductionStartRequest request{identity.deviceID, identity.publicKey, identity.siteID};
  auto ticket = postFor<IntroductionTicket>(context, "/v1/device/start", common::EncodeJSON(request));
  if (!ticket) return ticket.error();
  // The clock is read after the reply, so the time spent on the request already counts. Testing
  // for a negative now and a past expiry first keeps the subtraction from overflowing. At 1000,
  // expiries from 1001 to 1095 are accepted.
  const std::int64_t now = now_();
  // A ticket runs at most 95 seconds.
  if (!isLowerUUID(ticket->requestID) || ticket->token.size() != tokenLength || now < 0 ||
      ticket->expiresAt <= now || ticket->expiresAt - now > longestTicket) {
    return shopIntroductionUnavailable;
  }
  return ticket;
}

common::Result<IntroductionState> IntroductionClient::Poll(const common::Context& context,
                                                           const IntroductionTicket& ticket) {
  const IntroductionTicketRequest request{ticket.requestID, ticket.token};
  return postFor<IntroductionState>(context, "/v1/device/poll", common::EncodeJSON(request));
}

void IntroductionClient::Close(const IntroductionTicket& ticket) {
  const IntroductionTicketRequest request{ticket.requestID, ticket.token};
  // Sent even when the caller's context has ended.
  (void)post(common::Context::background().withTimeout(timings_.closeLimit), "/v1/device/close",
             common::EncodeJSON(request));
}

common::Result<IntroductionDocument> IntroductionClient::pollFor(
    const common::Context& context, const IntroductionTicket& ticket,
    std::optional<IntroductionDocument> IntroductionState::*wanted) {
  // The member pointer lets one loop wait for either document. A denied phase wins over a document
  // in the same state, and one failed poll ends the wait without a retry.
  while (true) {
    auto state = Poll(context, ticket);
    if (!state || state->phase == "denied") return shopIntroductionUnavailable;
    if (auto& document = state.value().*wanted) return std::move(*document);
    if (!context.sleep(timings_.pollInterval)) return shopIntroductionUnavailable;
  }
}

common::Result<IntroducedPath> IntroductionClient::Introduce(const common::Context& caller, std::string_view rootKey,
                                                             halcyra::ByteSpan privateKey,
                                                             const GatherFunction& gather,
                                                             const IntroductionIdentity& identity) {
  auto started = Start(caller, identity);
  if (!started) return started.error();
  const IntroductionTicket ticket = std::move(started.value());
  // Set up as soon as the ticket exists, so each return below closes it. Guards run in reverse
  // order, so an unfinished session is closed before its ticket.
  const common::AtExit closeTicket([&] { Close(ticket); });

  // The ticket's expiry is in Unix time while deadlines use the context's clock, so only the
  // remaining span is carried over: a ticket with 60 seconds left gives a deadline 60 seconds from
  // now.
  const auto secondsLeft = std::chrono::seconds(ticket.expiresAt - now_());
  const auto context = caller.withDeadline(common::Context::Clock::now() + secondsLeft);

  auto challengeDocument = pollFor(context, ticket, &IntroductionState::challenge);
  if (!challengeDocument) return challengeDocument.error();
  IntroductionChallenge challenge;
  // The signature is checked before any field is used. Validate gets a fresh time because polling
  // may have taken a large part of the ticket's life.
  if (!VerifyIntroduction(challengeDocument.value(), rootKey, "connection-challenge", challenge) ||
      !challenge.Validate(ticket.requestID, now_(), identity)) {
    return shopIntroductionUnavailable;
  }

  auto gathered = gather(context, challenge.Base("client"));
  if (!gathered) return gathered.error();
  std::shared_ptr<Session> session = std::move(gathered.value());
  // The guard holds session by reference and looks at it only on the way out, so emptying the
  // pointer is what cancels the close.
  const common::AtExit closeUnlessHandedOver([&] {
    if (session) session->Close();
  });

  // The signal is written once, and the same text serves the proof, the digest and the request.
  // Writing it again after a change to the session could give texts that no longer match.
  const auto signalText = common::EncodeJSON(session->signal());
  if (!signalText) return shopIntroductionUnavailable;
  // The proof takes the challenge's payload and signature as they were received, not a newly
  // written copy.
  const auto proof = IntroductionProof(privateKey, identity.hostKey, challengeDocument->payload,
                                       challengeDocument->signature, halcyra::asBytes(*signalText));
  if (!proof) return proof.error();
  const std::string signalDigest = halcyra::sha256LowerHex(halcyra::asBytes(*signalText));

  IntroductionProofRequest proofRequest{ticket.requestID, ticket.token,
                                        halcyra::Bytes(proof->begin(), proof->end()), {*signalText}};
  // Only success matters here, so the reply's body is not decoded; the answer to the proof arrives
  // through polling.
  if (auto posted = post(context, "/v1/device/proof", common::EncodeJSON(proofRequest)); !posted) {
    return posted.error();
  }

  auto offerDocument = pollFor(context, ticket, &IntroductionState::offer);
  if (!offerDocument) return offerDocument.error();
  IntroductionOffer offer;
  // A valid signature alone is not enough: the request identifier ties the offer to this ticket,
  // and the digest ties it to the very signal sent above. The side must be the opposite one to
  // this device's "client".
  if (!VerifyIntroduction(offerDocument.value(), rootKey, "connection-offer", offer) ||
      offer.version != offerVersion || offer.requestID != ticket.requestID || offer.clientSHA256 != signalDigest ||
      offer.signal.side != "host") {
    return shopIntroductionUnavailable;
  }

  auto connection = session->Connect(context, offer.signal);
  if (!connection) return connection.error();
  // Moving the session leaves the pointer null, so the guard leaves it open for the caller. This
  // comes after Connect, so a failed connection still closes the session. The ticket is closed
  // either way.
  IntroducedPath path{std::move(session), std::move(connection.value())};
  session.reset();
  return path;
}

}  // namespace engine::traversal
