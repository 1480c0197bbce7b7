/*
 * Starts an engine session from the invitation's documents and a device key, sends requests to it
 * and stops it; an integer handle is the one link to that session. The constructor gets a positive
 * handle or throws. request and stats copy the handle under the lock, while stop and the
 * destructor take it out, so the engine is told to stop at most once. request and stop make their
 * engine calls as detached work, but stats calls the engine on the caller's thread.
 */
#include "TovelMac/RemoteEnrollmentSession/BootstrapTransport.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/Detached.h"
#include "common/SecretBytes.h"

namespace tovel {
namespace {

// A text the engine returned, given back to it on every way out.
class EngineText {
 public:
  EngineText(char* text, void (*release)(void*)) : text_(text), release_(release) {}
  // A copy would hold the same pointer and release the text a second time.
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;
  ~EngineText() {
    if (text_ != nullptr) release_(text_);
  }

  // Must be checked before measured, because strnlen may not be given a null pointer.
  explicit operator bool() const { return text_ != nullptr; }
  // The text up to its NUL, looked at no further than limit + 1 bytes.
  std::string_view measured(std::size_t limit) const { return {text_, ::strnlen(text_, limit + 1)}; }

 private:
  char* text_;
  void (*release_)(void*);
};

nlohmann::json stoppedStatistics() { return {{"transportState", "stopped"}, {"OSRoutesChanged", false}}; }
nlohmann::json unavailableStatistics() { return {{"transportState", "unavailable"}}; }

BootstrapTransport::Response requestThroughEngine(const BootstrapEngine& engine, std::int32_t handle,
                                                  const std::string& path, const std::optional<halcyra::Bytes>& body) {
  // An empty body is sent just like an absent one: a null pointer and length 0.
  const bool hasBody = body && !body->empty();
  const EngineText reply(engine.request(handle, path.c_str(), hasBody ? body->data() : nullptr,
                                        hasBody ? static_cast<std::int32_t>(body->size()) : 0),
                         engine.release);
  if (!reply) throw TovelError(TovelError::staleObservation);
  const auto text = reply.measured(BootstrapTransport::maximumReplySize);
  // measured stops one byte past the limit, so a text of exactly maximumReplySize passes and a
  // longer one shows up as maximumReplySize + 1, without a scan of the rest.
  if (text.size() > BootstrapTransport::maximumReplySize) throw TovelError(TovelError::invalidConfiguration);

  const auto json = parseJson(text);
  const JsonObjectReader reader(json);
  const auto status = reader.requiredInt64("status");
  auto replyBody = reader.optionalData("body");
  const auto error = reader.optionalString("error");
  // The engine's failure replies carry status 0 and an error word, and no body.
  if (status < 1 || error || !replyBody) throw TovelError(TovelError::staleObservation);
  return BootstrapTransport::Response{status, std::move(*replyBody)};
}

}  // namespace

// The private key is not part of this text; the constructor hands it to the engine as a separate
// argument.
std::string BootstrapTransport::configurationText(const VerifiedRemoteInvitation& invitation,
                                                  const SignedDocument& admission, const DeviceIdentity& setup,
                                                  const DeviceIdentity& device) {
  // Identifiers in lower case, as every text sent to the engine has them.
  return encodeJson({{"root", invitation.trust.signingKey.toJson()},
                     {"setup", invitation.setup.document.toJson()},
                     {"admission", admission.toJson()},
                     {"siteID", invitation.trust.siteID.lowerText()},
                     {"invitationID", invitation.metadata.invitationID.lowerText()},
                     {"setupDeviceID", setup.deviceID.lowerText()},
                     {"deviceID", device.deviceID.lowerText()},
                     {"publicKey", device.publicKey.toJson()}});
}

BootstrapTransport::BootstrapTransport(const VerifiedRemoteInvitation& invitation, const SignedDocument& admission,
                                       const DeviceIdentity& setup, const DeviceIdentity& device,
                                       const DeviceKeyStore& keys, const BootstrapEngine& engine)
    : engine_(engine) {
  // The writer refuses text that is not UTF-8, so only the size is left to check.
  const std::string configuration = configurationText(invitation, admission, setup, device);
  // Checked before the key store is asked, so a configuration that is too large never causes the
  // private key to be read.
  if (configuration.size() > maximumConfigurationSize) throw TovelError(TovelError::invalidConfiguration);

  const std::int32_t handle = keys.withPrivateKey(setup.deviceID, [&](halcyra::ByteSpan key) {
    // The engine gets the key inside the callback, so this class keeps no copy of it.
    return engine_.start(configuration.c_str(), key.data(), static_cast<std::int32_t>(key.size()));
  });
  // Nothing was started, so there is nothing to stop.
  if (handle < 1) throw TovelError(TovelError::staleObservation);
  // Set last: when the constructor throws, the destructor does not run, and no handle may be left
  // that only it would stop.
  handle_ = handle;
}

BootstrapTransport::~BootstrapTransport() {
  const std::int32_t handle = takeHandle();
  // Calls the engine directly, since a destructor cannot co_await. After stop() the handle is
  // already 0 and nothing happens here.
  if (handle > 0) engine_.stop(handle);
}

std::int32_t BootstrapTransport::currentHandle() const {
  const std::lock_guard guard(lock_);
  return handle_;
}

// Reads and clears in one step under the lock. If two callers stop a session with handle 7 at
// once, one gets 7 and the other 0, so only one reaches the engine.
std::int32_t BootstrapTransport::takeHandle() {
  const std::lock_guard guard(lock_);
  return std::exchange(handle_, 0);
}

co::Task<BootstrapTransport::Response> BootstrapTransport::request(std::string path,
                                                                   std::optional<halcyra::Bytes> body) {
  // Copied once, so the lock is not held while the engine works on the request.
  const std::int32_t handle = currentHandle();
  if (handle < 1 || (body && body->size() > maximumBodySize)) throw TovelError(TovelError::invalidTransition);
  // A named call, not a lambda temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  // A body may carry a password: it is wiped once the engine has read it.
  auto call = [engine = engine_, handle, path = std::move(path), body = std::move(body)]() mutable {
    // Declared before the engine call so that its destructor runs after the reply is built and
    // also when requestThroughEngine throws. It refers to the closure's own body, which the
    // mutable lambda allows it to overwrite.
    struct WipeBody {
      std::optional<halcyra::Bytes>& body;
      ~WipeBody() {
        if (body) halcyra::wipe(std::span<std::uint8_t>(*body));
      }
    } wipeBody{body};
    return requestThroughEngine(engine, handle, path, body);
  };
  co_return co_await co::runDetached(std::move(call));
}

co::Task<void> BootstrapTransport::stop() {
  const std::int32_t handle = takeHandle();
  if (handle < 1) co_return;
  // Captures the function table and the handle but not this, so the detached work does not reach
  // back into the transport.
  auto call = [engine = engine_, handle] { engine.stop(handle); };
  co_await co::runDetached(std::move(call));
}

// Reports problems as a state instead of throwing its own errors: "stopped" when there is no
// handle or the engine returns no text, "unavailable" when the text is too long or not a JSON
// object.
nlohmann::json BootstrapTransport::stats() const {
  const std::int32_t handle = currentHandle();
  if (handle < 1) return stoppedStatistics();
  const EngineText statistics(engine_.stats(handle), engine_.release);
  if (!statistics) return stoppedStatistics();
  const auto text = statistics.measured(maximumStatisticsSize);
  if (text.size() > maximumStatisticsSize) return unavailableStatistics();

  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next check.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return unavailableStatistics();
  nlohmann::json kept = nlohmann::json::object();
  // Copies only these names, so other fields the engine reports do not reach the caller. A name
  // that is missing stays missing: {"tlsVerified": true, "x": 1} gives {"tlsVerified": true}.
  for (const char* key : {"transportState", "handshakeVerified", "tlsVerified", "OSRoutesChanged"}) {
    if (const auto found = parsed.find(key); found != parsed.end()) kept[key] = *found;
  }
  return kept;
}

}  // namespace tovel
