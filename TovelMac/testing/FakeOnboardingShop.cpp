/*
 * Plays the shop in memory: a request from the fake engine becomes a Call, is checked against the
 * invitation, the two devices and the clock, then recorded and answered. The check runs without
 * the mutex, which guards the recorded calls, the hold and the replies set by the test. A failed
 * check wins over a set reply, and a set reply over the default. The invitation is kept by
 * reference and the engine's function captures this object's pointer, so both must last as long as
 * requests can arrive.
 */
#include "TovelMac/testing/FakeOnboardingShop.h"

#include "TovelCore/Documents/EnrollmentChallenge.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/Ed25519.h"
#include "common/Hex.h"
#include "common/SecureRandom.h"

namespace tovel::testsupport {
namespace {

constexpr std::string_view prefix = "/api/onboarding/";

// The body travels as base64 inside the outer JSON: status 200 with body {} gives
// {"body":"e30=","status":200}.
std::string engineReply(int status, std::string_view body) {
  return nlohmann::json{{"status", status}, {"body", halcyra::base64Encode(halcyra::asBytes(body))}}.dump();
}

// The purpose and the payload keys of each enveloped call, in field order.
struct Shape {
  std::string purpose;
  std::vector<std::string> keys;
};
// health is absent because check deals with it before the lookup. status has no keys, so its
// payload must be an empty object.
const std::map<std::string, Shape>& shapes() {
  static const std::map<std::string, Shape> table{
      {"status", {"remote-account-status", {}}},
      {"challenge", {"remote-account-challenge", {"deviceName"}}},
      {"create", {"remote-account-create", {"challengeID", "password", "proof"}}}};
  return table;
}

// A missing or non-text field reads as empty, so the comparisons in check fail instead of
// throwing.
std::string text(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

FakeOnboardingShop::FakeOnboardingShop(const TestRemoteInvitation& invitation, DeviceIdentityDescription setup,
                                       DeviceIdentityDescription employee, std::function<std::int64_t()> now)
    : invitation_(invitation), setup_(std::move(setup)), employee_(std::move(employee)), now_(std::move(now)) {}

void FakeOnboardingShop::serve(FakeBootstrapEngine& engine) {
  engine.onRequest([this](const FakeBootstrapEngine::Request& request) { return answer(request); });
}

nlohmann::json FakeOnboardingShop::health() const {
  return {{"version", 1}, {"service", "halcyra-remote-onboarding"}, {"siteID", invitation_.shop().siteID.upperText()}};
}

nlohmann::json FakeOnboardingShop::device() const {
  const TestPairing& pairing = invitation_.pairing;
  // The employee's id and key go into the copy before it is signed, so that the signature is made
  // over the changed record.
  PairingInvitation record = pairing.invitation();
  record.deviceID = employee_.id;
  record.devicePublicKey = employee_.publicKey;
  return {{"id", employee_.id.upperText()},
          {"memberID", pairing.memberID.upperText()},
          {"invitation", pairing.sign(record).toJson()}};
}

nlohmann::json FakeOnboardingShop::status(const std::string& phase, bool withDevice) const {
  nlohmann::json reply = {{"phase", phase}};
  if (withDevice) reply["device"] = device();
  return reply;
}

nlohmann::json FakeOnboardingShop::challenge(bool accountExists) const {
  // Made once and used in both the record and the reply around it, which must agree. Each
  // challenge gets a new id and a new nonce of 32 random bytes.
  const halcyra::Uuid challengeID = halcyra::Uuid::random();
  const EnrollmentChallenge record{invitation_.shop().siteID,  invitation_.pairing.memberID,
                                   challengeID,                employee_.id,
                                   employee_.publicKey,        halcyra::lowerHex(halcyra::secureRandomBytes(32)),
                                   now_() + EnrollmentChallenge::lifetime};
  return {{"challengeID", challengeID.upperText()},
          {"challenge", record.toJson()},
          {"accountExists", accountExists},
          {"email", invitation_.metadata().email},
          {"name", invitation_.metadata().name}};
}

void FakeOnboardingShop::reply(const std::string& call, int status, const nlohmann::json& body) {
  replyRaw(call, status, body.dump());
}

void FakeOnboardingShop::replyRaw(const std::string& call, int status, std::string body) {
  const std::lock_guard guard(mutex_);
  // The body is kept as given, so a test can send text that is not JSON. A second reply for the
  // same call replaces the first.
  replies_[call] = Reply{status, std::move(body)};
}

void FakeOnboardingShop::replyDefault(const std::string& call) {
  const std::lock_guard guard(mutex_);
  replies_.erase(call);
}

void FakeOnboardingShop::holdNext(const std::string& call) {
  const std::lock_guard guard(mutex_);
  // Stays set until release, so further calls of that name arriving before then wait as well.
  hold_ = call;
}

void FakeOnboardingShop::release() {
  {
    const std::lock_guard guard(mutex_);
    hold_.reset();
  }
  released_.notify_all();
}

void FakeOnboardingShop::setWakeup(std::function<void()> wakeup) {
  const std::lock_guard guard(mutex_);
  wakeup_ = std::move(wakeup);
}

bool FakeOnboardingShop::holding() const {
  const std::lock_guard guard(mutex_);
  return holding_;
}

std::vector<FakeOnboardingShop::Call> FakeOnboardingShop::calls() const {
  const std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<FakeOnboardingShop::Call> FakeOnboardingShop::calls(const std::string& name) const {
  std::vector<Call> out;
  for (auto& call : calls()) {
    if (call.name == name) out.push_back(std::move(call));
  }
  return out;
}

FakeOnboardingShop::Call FakeOnboardingShop::check(const FakeBootstrapEngine::Request& request) const {
  Call call;
  call.hasBody = !request.bodyPointerNull;
  // "/api/onboarding/status" becomes "status"; a path without the prefix is kept whole.
  call.name = request.path.rfind(prefix, 0) == 0 ? request.path.substr(prefix.size()) : request.path;
  if (call.name == "health") {
    if (call.hasBody) call.problem = "health carries a body";
    return call;
  }
  const auto shape = shapes().find(call.name);
  if (shape == shapes().end()) {
    call.problem = "no such path";
    return call;
  }
  // With exceptions off, bad JSON yields a value that is not an object and is refused just below.
  // The ordered type keeps the sender's field order, which the key comparison needs.
  const auto envelope = nlohmann::ordered_json::parse(request.body.begin(), request.body.end(), nullptr, false);
  if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("request") ||
      !envelope.contains("payload") || !envelope["payload"].is_object()) {
    call.problem = "not an envelope";
    return call;
  }
  call.request = envelope["request"];
  call.payload = envelope["payload"];

  // The payload's keys in the call's field order, every value a text.
  std::vector<std::string> keys;
  for (const auto& [key, value] : call.payload.items()) {
    keys.push_back(key);
    if (!value.is_string()) call.problem = "payload value not a text";
  }
  if (keys != shape->second.keys) call.problem = "payload keys";
  // Must return before the digest is built, since reading a value that is not a text as a string
  // would throw.
  if (!call.problem.empty()) return call;

  // Each value is preceded by its length in bytes, so neighbouring values cannot run together:
  // deviceName "Desk" gives the purpose, a zero byte and "4:Desk".
  std::string digested = shape->second.purpose + '\0';
  for (const auto& key : shape->second.keys) {
    const std::string value = call.payload[key].get<std::string>();
    digested += std::to_string(value.size()) + ":" + value;
  }
  const auto& r = call.request;
  // Empty stands for a missing or non-integer expiry. It is tested first below, so the field is
  // not read when absent. An expiry equal to the clock's time already counts as expired.
  const std::string expiresAt = r.contains("expiresAt") && r["expiresAt"].is_number_integer()
                                    ? std::to_string(r["expiresAt"].get<std::int64_t>())
                                    : std::string();
  // Identifiers are compared in lower case here, while the shop's own replies write them in upper
  // case.
  if (r.value("version", 0) != 1 || text(r, "purpose") != shape->second.purpose ||
      text(r, "siteID") != invitation_.shop().siteID.lowerText() ||
      text(r, "invitationID") != invitation_.invitationID.lowerText() ||
      text(r, "setupDeviceID") != setup_.id.lowerText() || text(r, "deviceID") != employee_.id.lowerText() ||
      text(r, "nonce").size() != 64) {
    call.problem = "request fields";
  } else if (expiresAt.empty() || r["expiresAt"].get<std::int64_t>() <= now_()) {
    call.problem = "request expired";
  } else if (text(r, "payloadSHA256") != halcyra::sha256LowerHex(halcyra::asBytes(digested))) {
    call.problem = "payload digest";
  } else {
    // A fixed label, then eight parts with a zero byte before each, in the order the signer must
    // use. The payload is covered through its digest, which has been matched by this point.
    std::string signedText = "Halcyra Tovel/v3/remote-account-request";
    for (const std::string& part : {shape->second.purpose, text(r, "siteID"), text(r, "invitationID"),
                                    text(r, "setupDeviceID"), text(r, "deviceID"), text(r, "nonce"), expiresAt,
                                    text(r, "payloadSHA256")}) {
      signedText += '\0' + part;
    }
    const auto signature = halcyra::base64Decode(text(r, "signature"));
    // A signature that does not decode is reported the same way as one that does not verify.
    if (!signature || !halcyra::ed25519::verify(TestRemoteInvitation::capabilityPublicKey().rawBytes(),
                                                halcyra::asBytes(signedText), *signature)) {
      call.problem = "signature";
    }
  }
  return call;
}

FakeBootstrapEngine::Text FakeOnboardingShop::answer(const FakeBootstrapEngine::Request& request) {
  Call call = check(request);
  std::unique_lock lock(mutex_);
  // Recorded before any hold, so a test can see the waiting call, and refused calls are listed
  // with their problem.
  calls_.push_back(call);
  if (hold_ && *hold_ == call.name) {
    holding_ = true;
    // Runs with the mutex held, after holding_ is set. The function must not call holding() or
    // other locking methods of this object itself.
    if (wakeup_) wakeup_();
    released_.wait(lock, [&] { return !hold_; });
    holding_ = false;
  }
  if (!call.problem.empty()) return engineReply(400, nlohmann::json{{"error", "envelope: " + call.problem}}.dump());
  // Looked up after the wait, so a reply set while the call was held is the one it gets.
  if (const auto set = replies_.find(call.name); set != replies_.end()) {
    return engineReply(set->second.status, set->second.body);
  }
  // The defaults use no member the mutex guards, so they are built without it.
  lock.unlock();
  if (call.name == "health") return engineReply(200, health().dump());
  if (call.name == "status") return engineReply(200, status("account-setup", false).dump());
  if (call.name == "challenge") return engineReply(200, challenge(false).dump());
  // Only create is left here, because an unknown name already carries a problem and was answered
  // with 400.
  return engineReply(200, status("pending", true).dump());
}

}  // namespace tovel::testsupport
