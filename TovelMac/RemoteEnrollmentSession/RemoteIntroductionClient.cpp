/*
 * Runs the start, poll and close calls of a remote setup through one routine, post, which sends
 * JSON and polices the reply. Limits are enforced in two places: the head check refuses a reply
 * before its body is taken, and the transport's body limit catches one that grows too large
 * without saying so. Both end in post's handlers, which invalidate the session before the error
 * goes out. What the JSON says is checked afterwards by the three calls, and a failure there
 * leaves the session usable.
 */
#include "TovelMac/RemoteEnrollmentSession/RemoteIntroductionClient.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/RemoteEnrollmentSession/CoordinationOrigin.h"

namespace tovel {
namespace {

// Thrown from the head check on the transport's thread, caught in post.
struct RefusedHead {};

HttpsClient makeSession(std::string rootsFile) {
  HttpsClientConfiguration configuration;
  configuration.cookieJar = false;
  configuration.idleTimeout = RemoteIntroductionClient::idleTimeout;
  configuration.totalTimeout = RemoteIntroductionClient::totalTimeout;
  configuration.caFile = std::move(rootsFile);
  return HttpsClient(std::move(configuration));
}

// A chunked reply announces no length and passes the size test here; maxBodyBytes stops it later.
// So 32769 announced bytes end as staleObservation, but 32769 chunked bytes as
// invalidConfiguration.
void checkHead(const HttpsResponseHead& head) {
  const auto announced = head.contentLength();
  if (head.status != 200 || (announced && *announced > RemoteIntroductionClient::maximumBodySize) ||
      head.hasField("Set-Cookie")) {
    throw RefusedHead{};
  }
}

halcyra::Bytes ticketBody(const RemoteIntroductionClient::Ticket& ticket) {
  return encodeJsonBytes({{"requestID", ticket.requestID.lowerText()}, {"token", ticket.token}});
}

}  // namespace

RemoteIntroductionClient::RemoteIntroductionClient(std::string origin, co::Clock& clock, std::string rootsFile)
    : origin_(std::move(origin)), clock_(clock), session_(makeSession(std::move(rootsFile))) {
  // Checks the member, because the parameter was moved from in the initializer list.
  if (!isCanonicalCoordinationOrigin(origin_)) throw TovelError(TovelError::invalidConfiguration);
}

void RemoteIntroductionClient::invalidate() { session_.invalidate(); }

co::Task<halcyra::Bytes> RemoteIntroductionClient::post(std::string path, halcyra::Bytes body) {
  if (body.size() > maximumBodySize) throw TovelError(TovelError::invalidConfiguration);
  HttpsRequest request;
  request.method = "POST";
  request.url = origin_ + path;
  request.fields = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.checkHead = checkHead;
  request.maxBodyBytes = maximumBodySize;

  // Decided inside the handler, thrown after it: the session is invalidated first.
  std::optional<TovelErrorCode> refusal;
  // Errors other than these two leave post from here and do not reach the invalidation below.
  try {
    HttpsResponse response = co_await session_.send(std::move(request));
    co_return std::move(response.body);
  } catch (const RefusedHead&) {
    refusal = TovelError::staleObservation;
  } catch (const HttpsBodyTooLarge&) {
    refusal = TovelError::invalidConfiguration;
  }
  // Reached only through one of the handlers, since success returns inside the try; refusal
  // therefore holds a value.
  session_.invalidate();
  throw TovelError(*refusal);
}

// The claim is taken by value so that the coroutine's frame owns it: its expiry is needed again
// after the reply has been awaited.
co::Task<RemoteIntroductionClient::Ticket> RemoteIntroductionClient::start(RemoteEnrollmentClaim claim) {
  const auto reply = co_await post("/v3/enrollment/start", encodeJsonBytes(claim.toJson()));
  const auto json = parseJson(halcyra::ByteSpan(reply));
  const JsonObjectReader reader(json);
  const auto requestID = reader.requiredUuid("requestID");
  Ticket ticket{requestID, reader.requiredString("token"), reader.requiredInt64("expiresAt")};

  const std::int64_t now = clock_.unixSeconds();
  // The expiry must equal the claim's exactly, and the ticket is already dead in the second it
  // names: with expiresAt 1060, a clock at 1059 passes and one at 1060 is refused.
  if (ticket.token.size() != tokenSize || ticket.expiresAt != claim.expiresAt || now >= ticket.expiresAt) {
    throw TovelError(TovelError::staleObservation);
  }
  co_return ticket;
}

co::Task<RemoteIntroductionClient::State> RemoteIntroductionClient::poll(Ticket ticket) {
  const auto reply = co_await post("/v3/enrollment/poll", ticketBody(ticket));
  const auto json = parseJson(halcyra::ByteSpan(reply));
  const JsonObjectReader reader(json);
  State state{reader.requiredString("phase"), std::nullopt};
  // The offer is only decoded here; when the reader finds none, the state keeps its nullopt.
  if (const auto* offer = reader.optional("offer")) state.offer = SignedDocument::fromJson(*offer);
  co_return state;
}

co::Task<void> RemoteIntroductionClient::close(Ticket ticket) {
  const auto reply = co_await post("/v3/enrollment/close", ticketBody(ticket));
  const auto json = parseJson(halcyra::ByteSpan(reply));
  // Required, though its value means nothing.
  (void)JsonObjectReader(json).requiredBool("ok");
}

std::ostream& operator<<(std::ostream& out, const RemoteIntroductionClient::Ticket&) {
  return out << "RemoteTicket(<private>)";
}

}  // namespace tovel
