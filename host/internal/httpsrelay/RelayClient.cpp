/*
 * Speaks to the relay with JSON POSTs to one origin. JoinApproved() runs the approval: it fetches
 * the signed policy until that admits the identity, trades an admission token for a ticket, polls,
 * answers the challenge with a proof and passes the offered grant to Dial(). Dial() checks a grant
 * and starts a Conn on it, which holds this client and sends its frames through post(). Every
 * request goes through send(), which copies the HTTP client pointer under mutex_; after Close()
 * there is none left to copy.
 */
#include "host/internal/httpsrelay/RelayClient.h"

#include <algorithm>

#include "common/UnixTime.h"
#include "host/internal/common/AtExit.h"

#include "host/internal/httpsrelay/Grant.h"
#include "host/internal/httpsrelay/RelayAdmission.h"
#include "host/internal/httpsrelay/RelayConnection.h"
#include "host/internal/httpsrelay/RelayRules.h"
#include "host/internal/traversal/Frame.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::httpsrelay {
namespace {

using common::errors::httpsRelayUnavailable;
using common::errors::httpsRelayNetworkUnavailable;
using common::errors::httpsRelayBackpressure;
constexpr std::size_t largestRequest = 32768;
constexpr std::size_t largestDataReply = 32768;
constexpr std::size_t largestControlReply = 131072;
constexpr std::size_t mostPacketsPerReply = 8;
constexpr std::size_t ticketTokenLength = 43;
constexpr std::int64_t longestTicket = 95;

// Could not be sent or answered, as against a refusal that came back.
bool networkFailure(common::Error error) {
  // An ended context counts as a network failure too, so a caller who must tell the two apart asks
  // the context itself.
  return error == httpclient::errors::unreachable || error == httpclient::errors::timedOut ||
         error == httpclient::errors::tlsFailed || error == common::errors::cancelled ||
         error == common::errors::deadlineExceeded;
}

}  // namespace

Client::Client(std::string origin, httpclient::HttpClientSettings settings, RelayTimings timings)
    : origin_(std::move(origin)), timings_(timings), http_(std::make_shared<httpclient::HttpClient>(std::move(settings))) {}

common::Result<std::shared_ptr<Client>> Client::NewClient(std::string_view origin,
                                                          const std::vector<halcyra::X509Handle>* roots,
                                                          RelayTimings timings) {
  // Later checks compare the origin of policies and grants with this text by plain equality, and
  // send() puts it before each path.
  if (!validOrigin(origin)) return httpsRelayUnavailable;
  httpclient::HttpClientSettings settings;
  // A given but empty list still selects the private pool; only null selects the platform's roots.
  settings.roots = roots ? httpclient::TrustRoots::privatePool(*roots) : httpclient::TrustRoots::platform();
  settings.proxy = httpclient::ProxyPolicy::environment;
  settings.version = httpclient::HttpVersion::http2;
  settings.reuseConnections = true;
  settings.maxConnectionsPerHost = 16;
  settings.idleConnectionLimit = std::chrono::seconds(30);
  settings.refuseRedirects = true;
  settings.refuseCookies = true;
  settings.timeout = timings.requestLimit;
  // Dial() calls shared_from_this(), so a client must be owned by a shared_ptr.
  return std::make_shared<Client>(std::string(origin), std::move(settings), timings);
}

void Client::Close() {
  std::shared_ptr<httpclient::HttpClient> released;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but released after it, so closing connections does not hold up
    // send(). A second Close() finds null and does nothing.
    released = std::move(http_);
  }
  // The last holder closes every connection as it goes; no request is left in flight by
  // the callers that close.
}

common::Result<httpclient::HttpResponse> Client::send(const common::Context& context, std::string_view path,
                                                      const std::string& body, std::size_t replyCap) {
  std::shared_ptr<httpclient::HttpClient> client;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the HTTP client alive through the request without holding the lock, so the
    // push and pull threads of a Conn can post at the same time, and Close() need not wait for
    // them.
    client = http_;
  }
  if (!client) return httpclient::errors::unreachable;
  httpclient::HttpRequest call;
  call.method = httpclient::Method::post;
  call.url = origin_ + std::string(path);
  call.headers = {{"Content-Type", "application/json"}};
  call.body = halcyra::toBytes(body);
  call.maxBodyBytes = replyCap;
  return client->perform(context, call);
}

common::Result<RelayReply> Client::post(const common::Context& context, std::string_view path,
                                        const RelayRequest& request) {
  const auto body = common::EncodeJSON(request);
  if (!body || body->size() > largestRequest) return httpsRelayUnavailable;
  // One byte more than a reply may hold, so that a longer one shows.
  auto response = send(context, path, *body, largestDataReply + 1);
  // Conn::exchange() retries network failures and backpressure only, so the choice of error here
  // decides whether a request is sent again.
  if (!response) return networkFailure(response.error()) ? httpsRelayNetworkUnavailable : httpsRelayUnavailable;
  if (response->status == 429) return httpsRelayBackpressure;
  if (response->status != 200 || response->body.size() > largestDataReply) return httpsRelayUnavailable;
  RelayReply reply;
  if (!common::DecodeStrictJSON(response->body, reply) || reply.packets.size() > mostPacketsPerReply) {
    return httpsRelayUnavailable;
  }
  // One packet that does not unframe refuses the whole reply, so a Conn never queues part of a bad
  // one.
  for (const auto& packet : reply.packets) {
    if (!traversal::unframe(packet)) return httpsRelayUnavailable;
  }
  return reply;
}

common::Result<halcyra::Bytes> Client::metadataPost(const common::Context& context, std::string_view path,
                                                    const std::optional<std::string>& body) {
  // An empty optional means that the encoding failed, so callers can pass the result of
  // EncodeJSON() straight on.
  if (!body || body->size() > largestRequest) return httpsRelayUnavailable;
  auto response = send(context, path, *body, largestControlReply);
  if (!response) return networkFailure(response.error()) ? httpsRelayNetworkUnavailable : httpsRelayUnavailable;
  if (response->status != 200) return httpsRelayUnavailable;
  return std::move(response->body);
}

template <typename Reply>
common::Result<Reply> Client::control(const common::Context& context, std::string_view path,
                                      const std::optional<std::string>& body) {
  auto replied = metadataPost(context, path, body);
  if (!replied) return replied.error();
  Reply reply{};
  if (!common::DecodeStrictJSON(replied.value(), reply)) return httpsRelayUnavailable;
  return reply;
}

common::Result<Policy> Client::fetchPolicy(const common::Context& context, std::string_view rootKey,
                                           const traversal::IntroductionIdentity& identity) {
  auto reply = control<PolicyReply>(context, "/v4/relay/policy", common::EncodeJSON(PolicyRequest{identity.siteID}));
  // The cause is dropped here, so JoinApproved() asks the context first to see whether the caller
  // ended the call.
  if (!reply) return httpsRelayUnavailable;
  auto policy = VerifyPolicy(reply->document, rootKey, halcyra::unixNow());
  // A valid signature is not enough: a policy signed by the same root for another site, host key
  // or origin must not be used.
  if (!policy || !policy->enabled || policy->siteID != identity.siteID || policy->hostKey != identity.hostKey ||
      policy->origin != origin_) {
    return httpsRelayUnavailable;
  }
  return policy;
}

void Client::closeTicket(const RelayTicket& ticket) {
  // Sent even when the caller's context has ended.
  (void)metadataPost(common::Context::background().withTimeout(timings_.closeLimit), "/v4/relay/device/close",
                     common::EncodeJSON(RelayTicketRequest{ticket.requestID, ticket.token}));
}

common::Result<std::shared_ptr<Conn>> Client::JoinApproved(const common::Context& context, std::string_view rootKey,
                                                           halcyra::ByteSpan privateKey,
                                                           const traversal::IntroductionIdentity& identity) {
  auto policy = fetchPolicy(context, rootKey, identity);
  if (!policy) return context.err().value_or(policy.error());
  // With the default times there is room for about 30 more fetches at most, since 3000 ms are
  // spent in pauses of 100 ms plus the fetches themselves.
  const auto admissionEnds = common::Context::Clock::now() + timings_.admissionWait;
  const std::string identityDigest = IdentityHash(identity);
  while (std::none_of(policy->admissions.begin(), policy->admissions.end(),
                      [&](const Admission& admission) { return admission.identitySHA256 == identityDigest; })) {
    if (common::Context::Clock::now() >= admissionEnds) return httpsRelayUnavailable;
    if (!context.sleep(timings_.admissionRetry)) return *context.err();
    policy = fetchPolicy(context, rootKey, identity);
    if (!policy) return context.err().value_or(policy.error());
  }

  // Token and nonce must come from the same policy, the one that admitted the identity; the start
  // request below sends that nonce along.
  auto admissionToken = AdmissionToken(privateKey, identity, policy.value(), halcyra::unixNow());
  if (!admissionToken) return admissionToken.error();
  // The start request carries only the hash of this token. The token itself is kept for the proof
  // and for Dial().
  const std::string clientToken = newClientToken();
  const auto clientDigest = TokenHash(clientToken);
  if (!clientDigest) return clientDigest.error();

  const RelayStartRequest start{admissionToken.value(), clientDigest.value(), identity, policy->nonce};
  auto ticket = control<RelayTicket>(context, "/v4/relay/device/start", common::EncodeJSON(start));
  if (auto ended = context.err()) return *ended;
  const std::int64_t now = halcyra::unixNow();
  // With now at 1000 an expiry from 1001 to 1095 is taken; 1000 and 1096 are refused.
  if (!ticket || !traversal::isLowerUUID(ticket->requestID) || ticket->token.size() != ticketTokenLength ||
      ticket->expiresAt <= now || ticket->expiresAt - now > longestTicket) {
    return httpsRelayUnavailable;
  }
  const RelayTicket taken = ticket.value();
  // From here on every return closes the ticket, the successful one included. The action refers to
  // taken, so taken must be declared first and outlive it.
  const common::AtExit closeAtEnd([&] { closeTicket(taken); });
  const RelayTicketRequest named{taken.requestID, taken.token};

  // Fixes the order: one proof, then the offer. A challenge seen again after the proof, or an
  // offer before it, falls into the refusal at the end of the chain.
  bool proved = false;
  while (halcyra::unixNow() < taken.expiresAt) {
    auto state = control<State>(context, "/v4/relay/device/poll", common::EncodeJSON(named));
    if (!state) break;
    if (state->phase == "pending" || state->phase == "proof") {
      // The service is not ready for the next step yet.
    } else if (state->phase == "challenged" && !proved && state->challenge) {
      auto proof = DeviceProof(privateKey, *state->challenge, rootKey, origin_, clientToken, identity, halcyra::unixNow());
      if (!proof) return proof.error();
      const RelayProofRequest answer{halcyra::Bytes(proof->begin(), proof->end()), taken.requestID, taken.token};
      if (auto sent = metadataPost(context, "/v4/relay/device/proof", common::EncodeJSON(answer)); !sent) {
        if (auto ended = context.err()) return *ended;
        return sent.error();
      }
      proved = true;
    } else if (state->phase == "offered" && proved && state->offer) {
      // The connection is built and checked before the ticket is closed, as closeAtEnd runs after
      // the return value is made.
      return Dial(context, *state->offer, rootKey, "client", clientToken, identity);
    } else {
      return httpsRelayUnavailable;
    }
    if (!context.sleep(timings_.pollInterval)) return *context.err();
  }
  return context.err().value_or(httpsRelayUnavailable);
}

common::Result<std::shared_ptr<Conn>> Client::Dial(const common::Context& context,
                                                   const traversal::IntroductionDocument& grantDocument,
                                                   std::string_view rootKey, std::string_view side,
                                                   std::string_view token,
                                                   const traversal::IntroductionIdentity& identity) {
  auto grant = Verify(grantDocument, rootKey, halcyra::unixNow());
  const auto digest = TokenHash(token);
  if (!grant || !digest) return httpsRelayUnavailable;
  // The side must be checked before the hashes: the choice below takes every side but "client" for
  // the host.
  if (grant->origin != origin_ || grant->identity != identity || (side != "client" && side != "host") ||
      digest.value() != (side == "client" ? grant->clientTokenSHA256 : grant->hostTokenSHA256)) {
    return httpsRelayUnavailable;
  }
  RelayRequest credential;
  credential.siteID = grant->identity.siteID;
  credential.sessionID = grant->sessionID;
  credential.side = std::string(side);
  credential.token = std::string(token);
  // The connection's context derives from the caller's, so ending that context later also ends the
  // connection.
  auto connection = std::make_shared<Conn>(shared_from_this(), identity, std::string(rootKey), grant.value(),
                                           std::move(credential), context);
  if (!connection->start()) return httpsRelayUnavailable;
  return connection;
}

}  // namespace engine::httpsrelay
