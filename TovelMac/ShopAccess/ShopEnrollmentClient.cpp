/*
 * Carries out the shop's sign-in, enrollment, device list and configuration requests. An operation
 * hands its path and reply type to send(), which goes through sendForJson() and request() to the
 * one HttpsClient, and the small structs here pick the needed keys out of the reply. signIn()
 * stores the account and CSRF token that request() adds to later POSTs and that enroll() depends
 * on, so it has to succeed first. invalidate() clears both and ends the transport.
 */
#include "TovelMac/ShopAccess/ShopEnrollmentClient.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "TovelCore/Documents/EnrollmentChallenge.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TextRules.h"
#include "TovelMac/Runtime/Detached.h"
#include "TovelMac/ShopAccess/ShopTrustHook.h"
#include "common/Base64.h"

namespace tovel {
namespace {

// Thrown by the head check on the transport's thread: the announced body is too long.
struct AnnouncedTooLarge {};

HttpsClient makeSession(const ShopSessionDelegate& delegate) {
  HttpsClientConfiguration configuration;
  // In memory and this client's only: the shop's session cookies come back with later requests.
  configuration.cookieJar = true;
  configuration.idleTimeout = ShopEnrollmentClient::requestTimeout(std::nullopt);
  // Bounds the whole transfer, so a shop that keeps sending a few bytes within the idle limit
  // still cannot hold a request open for longer.
  configuration.totalTimeout = std::chrono::duration_cast<co::Duration>(
      std::chrono::duration<double>(ShopEnrollmentClient::resourceTimeout));
  configuration.trust = shopTrustHook(delegate);
  return HttpsClient(std::move(configuration));
}

// The text of a refusal: the shop's "error", cleaned, or the default sentence.
std::string refusalText(const std::vector<std::uint8_t>& body) {
  // A refusal may come with an empty body, a web page or an "error" that is no text. Whatever
  // fails while reading it ends in the default sentence, so the caller still sees a refusal.
  try {
    const auto failure = parseJson(halcyra::ByteSpan(body));
    // An absent or null "error" falls through to the default; a text that cleaning empties is
    // returned as an empty message.
    if (auto error = JsonObjectReader(failure).optionalString("error")) {
      return cleanServerText(*error, ShopEnrollmentClient::maximumErrorLength);
    }
  } catch (const std::exception&) {
  }
  return ShopEnrollmentClient::defaultRefusal;
}

// Decoded only to insist that a login reply names a complete account; signIn() drops the value and
// goes by the session reply.
struct Login {
  ShopAccount user;
  static Login fromJson(const nlohmann::json& value) {
    return Login{ShopAccount::fromJson(JsonObjectReader(value).required("user"))};
  }
};

// Both parts may be missing without making the reply invalid: signIn() turns that into a refusal
// with its own sentence.
struct Session {
  std::optional<ShopAccount> user;
  std::optional<std::string> csrfToken;
  static Session fromJson(const nlohmann::json& value) {
    const JsonObjectReader reader(value);
    Session session{std::nullopt, reader.optionalString("csrfToken")};
    if (const auto* user = reader.optional("user")) session.user = ShopAccount::fromJson(*user);
    return session;
  }
};

struct Challenge {
  halcyra::Uuid requestID;
  EnrollmentChallenge challenge;
  static Challenge fromJson(const nlohmann::json& value) {
    const JsonObjectReader reader(value);
    return Challenge{reader.requiredUuid("requestID"), EnrollmentChallenge::fromJson(reader.required("challenge"))};
  }
};

struct DeviceList {
  std::vector<ShopDeviceStatus> devices;
  static DeviceList fromJson(const nlohmann::json& value) {
    DeviceList list;
    // One device that cannot be read throws out of the loop and fails the whole list; no partial
    // list is returned.
    for (const auto& device : JsonObjectReader(value).requiredArray("devices")) {
      list.devices.push_back(ShopDeviceStatus::fromJson(device));
    }
    return list;
  }
};

struct Configuration {
  bool accountsRequired = false;
  std::string httpsUrl;
  static Configuration fromJson(const nlohmann::json& value) {
    const JsonObjectReader reader(value);
    const bool accountsRequired = reader.requiredBool("accountsRequired");
    return Configuration{accountsRequired, JsonObjectReader(reader.requiredObject("network")).requiredString("httpsUrl")};
  }
};

// Nobody signed in is an ordinary answer here, given as no identifier. The CSRF token is not
// looked at, unlike in Session.
struct SessionAccount {
  std::optional<halcyra::Uuid> id;
  static SessionAccount fromJson(const nlohmann::json& value) {
    const auto* user = JsonObjectReader(value).optional("user");
    if (user == nullptr) return SessionAccount{};
    return SessionAccount{ShopAccount::fromJson(*user).id};
  }
};

}  // namespace

// The constructor is private, which rules out std::make_shared. The shared_ptr made here is what
// lets the operations call shared_from_this().
std::shared_ptr<ShopEnrollmentClient> ShopEnrollmentClient::make(ShopBootstrap setup, co::Clock& clock) {
  return std::shared_ptr<ShopEnrollmentClient>(new ShopEnrollmentClient(std::move(setup), clock));
}

// The trust is built from setup_ and the session from delegate_, so the members must stay declared
// in this order in the class.
ShopEnrollmentClient::ShopEnrollmentClient(ShopBootstrap setup, co::Clock& clock)
    : setup_(std::move(setup)),
      clock_(clock),
      delegate_(std::make_shared<ShopTrust>(setup_)),
      session_(makeSession(delegate_)) {}

ShopEnrollmentClient::~ShopEnrollmentClient() = default;

ShopTLSObservation ShopEnrollmentClient::observation() const { return delegate_.trust()->observation(); }

// An enrollment that resumes after this finds no account and stops. A sign-in waiting on the
// network resumes with an exception, before the lines that would store an account again.
void ShopEnrollmentClient::invalidate() {
  account_.reset();
  csrf_.reset();
  session_.invalidate();
}

co::Duration ShopEnrollmentClient::requestTimeout(std::optional<double> seconds) {
  double bounded = defaultRequestTimeout;
  if (seconds) {
    // 40 becomes 15, and 0.2 is raised to 1 below. The order of the arguments matters: with the
    // given value first, std::min returns a NaN unchanged, and the negated comparison then catches
    // it.
    bounded = std::min(*seconds, 15.0);
    // Not a number is no time-out at all: it gets the shortest.
    if (!(bounded >= 1.0)) bounded = 1.0;
  }
  return std::chrono::duration_cast<co::Duration>(std::chrono::duration<double>(bounded));
}

HttpsRequest ShopEnrollmentClient::request(std::string_view path, const std::optional<Body>& body,
                                           const std::optional<std::string>& cookie,
                                           std::optional<double> timeout) const {
  // The path is appended to the origin as plain text, so it is checked before a URL is made of it.
  // The comparison is exact: "/apiconfig" and "/API/config" both fail.
  if (!path.starts_with(pathPrefix)) throw ShopHTTPError::invalidResponse();
  HttpsRequest request;
  request.url = setup_.httpsOrigin + std::string(path);
  request.idleTimeout = requestTimeout(timeout);
  request.fields.push_back({"Origin", setup_.httpsOrigin});
  if (cookie) request.fields.push_back({"Cookie", *cookie});
  if (body) {
    request.method = "POST";
    // Starting from an object makes an empty body "{}" rather than JSON null.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : *body) object[key] = value;
    request.body = encodeJsonBytes(object);
    request.fields.push_back({"Content-Type", "application/json"});
    // Only a POST carries these two, and the login that comes before any account goes out without
    // them.
    if (csrf_) request.fields.push_back({"X-Halcyra-CSRF", *csrf_});
    if (account_) request.fields.push_back({"X-Halcyra-Account", account_->id.lowerText()});
  }
  // Catches the body whose length was not announced, such as a chunked one; the head check below
  // deals with the announced length.
  request.maxBodyBytes = maximumReplySize;
  // A longer body announced is refused before a byte of it is kept.
  request.checkHead = [](const HttpsResponseHead& head) {
    const auto announced = head.contentLength();
    if (announced && *announced > maximumReplySize) throw AnnouncedTooLarge{};
  };
  return request;
}

co::Task<nlohmann::json> ShopEnrollmentClient::sendForJson(std::string path, std::optional<Body> body,
                                                           std::optional<std::string> cookie,
                                                           std::optional<double> timeout) {
  // Held in the coroutine's frame, this keeps the client alive across the waits even when the
  // caller drops its own pointer.
  const auto self = shared_from_this();
  HttpsRequest transfer = request(path, body, cookie, timeout);
  HttpsResponse response;
  bool tooLarge = false;
  // Both ways of exceeding the limit end alike. A UrlLoadingError is not caught, so TLS refusals
  // and cancellation reach the caller unchanged.
  try {
    response = co_await session_.send(std::move(transfer));
  } catch (const AnnouncedTooLarge&) {
    tooLarge = true;
  } catch (const HttpsBodyTooLarge&) {
    tooLarge = true;
  }
  // Size is judged before status: a 500 with 131073 bytes is an invalid reply, not a refusal with
  // a text.
  if (tooLarge || response.body.size() > maximumReplySize) throw ShopHTTPError::invalidResponse();
  // A redirect counts as a refusal too: 302 lies outside 200 to 299.
  if (response.head.status < 200 || response.head.status > 299) {
    throw ShopHTTPError::rejected(refusalText(response.body));
  }
  try {
    co_return parseJson(halcyra::ByteSpan(response.body));
  } catch (const std::exception&) {
    throw ShopHTTPError::invalidResponse();
  }
}

co::Task<void> ShopEnrollmentClient::signIn(std::string email, std::string password) {
  const auto self = shared_from_this();
  Body credentials{{"email", std::move(email)}, {"password", std::move(password)}};
  (void)co_await send<Login>("/api/auth/login", std::move(credentials));
  const Session session = co_await send<Session>("/api/auth/session");
  // Every check comes before the members are touched, so a failed sign-in leaves an earlier
  // account and token in place.
  if (!session.user || !session.csrfToken || session.user->mustChangePassword) {
    throw ShopHTTPError::rejected(passwordSetupRefusal);
  }
  // Nothing is awaited between these two lines, so no other operation sees the new account with
  // the old token.
  account_ = session.user;
  csrf_ = session.csrfToken;
}

co::Task<ShopDeviceStatus> ShopEnrollmentClient::enroll(ShopRegistration registration, std::string name,
                                                        const DeviceKeyStore& keys) {
  const auto self = shared_from_this();
  // Settled before anything is sent. A missing account is reported as wrongShop as well.
  if (registration.trust.siteID != setup_.siteID || !account_) throw TovelError(TovelError::wrongShop);
  Body challengeRequest{{"deviceID", registration.deviceID.lowerText()},
                        {"publicKey", registration.devicePublicKey.base64()},
                        {"name", std::move(name)}};
  const Challenge reply = co_await send<Challenge>("/api/tovel/devices/challenge", std::move(challengeRequest));
  // The account may have gone while the challenge was on its way.
  if (!account_ || reply.challenge.memberID != account_->id || reply.challenge.invitationID != reply.requestID) {
    throw TovelError(TovelError::wrongMember);
  }
  // Read after the challenge has arrived, so the time spent waiting for it counts towards its
  // expiry.
  const std::int64_t now = clock_.unixSeconds();
  // The proof is computed away from the main context. The lambda borrows from this frame and from
  // the caller's `keys`, so both must stay in place until it has run.
  const auto proof = co_await co::runDetached(
      [&] { return keys.proof(registration.deviceID, setup_.hostPublicKey, reply.challenge, now); });
  Body enrollment{{"requestID", reply.requestID.lowerText()}, {"proof", halcyra::base64Encode(proof)}};
  co_return co_await send<ShopDeviceStatus>("/api/tovel/devices/enroll", std::move(enrollment));
}

co::Task<std::vector<ShopDeviceStatus>> ShopEnrollmentClient::devices() {
  const auto self = shared_from_this();
  DeviceList list = co_await send<DeviceList>("/api/tovel/devices/");
  // A member of a local is not moved by itself on return; without std::move the list would be
  // copied.
  co_return std::move(list.devices);
}

co::Task<void> ShopEnrollmentClient::verifyConfiguration(std::optional<double> timeout) {
  const auto self = shared_from_this();
  const Configuration configuration = co_await send<Configuration>("/api/config", std::nullopt, std::nullopt, timeout);
  // The origin is compared as text: a final slash or other letter case is already another shop.
  if (!configuration.accountsRequired || configuration.httpsUrl != setup_.httpsOrigin) {
    throw TovelError(TovelError::wrongShop);
  }
}

co::Task<std::optional<halcyra::Uuid>> ShopEnrollmentClient::sessionAccountID(std::string cookie) {
  const auto self = shared_from_this();
  const SessionAccount reply = co_await send<SessionAccount>("/api/auth/session", std::nullopt, std::move(cookie));
  co_return reply.id;
}

}  // namespace tovel
