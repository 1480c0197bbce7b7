/*
 * Offers bootstrap sessions to C callers as integer handles and malloc'd JSON texts. A start
 * checks its arguments and builds a session inside the process-wide handle tables; requests and
 * statistics look the handle up there, and a stop removes and closes the session. Each entry point
 * runs inside an exception guard, so failures come back as codes or texts.
 */
#include <chrono>
#include <cstring>

#include "common/SecretBytes.h"
#include "host/cmd/halcyra-tunnel-engine/CBoundary.h"
#include "host/cmd/halcyra-tunnel-engine/EngineDocuments.h"
#include "host/cmd/halcyra-tunnel-engine/HandleTables.h"
#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"

namespace {

using engine::BootstrapFailure;
using engine::HandleTables;

constexpr std::size_t maxConfigurationBytes = 32768;
constexpr std::int32_t keyBytes = 32;
constexpr std::size_t maxPathBytes = 80;
constexpr std::int32_t maxBodyBytes = 4096;
constexpr auto requestTimeLimit = std::chrono::seconds(20);

char* failureReply(BootstrapFailure failure) { return engine::mallocText(engine::failureReplyText(failure)); }

}  // namespace

extern "C" int32_t zqBootstrapStart(const char* configuration, const uint8_t* key, int32_t keyLength) {
  return engine::guarded<int32_t>(engine::code(engine::StartFailure::invalidArgument), [&]() -> int32_t {
    if (!configuration || !key || keyLength != keyBytes) return engine::code(engine::StartFailure::invalidArgument);
    // Looking one byte past the limit tells a text of exactly 32768 bytes from a longer one
    // without scanning the rest.
    const std::size_t length = strnlen(configuration, maxConfigurationBytes + 1);
    if (length > maxConfigurationBytes) return engine::code(engine::StartFailure::invalidArgument);
    // The tables call this builder only when they are free to start, so a busy start never copies
    // the key. The copy lives until the builder returns.
    return HandleTables::process().startBootstrap([&] {
      halcyra::SecretBytes keyCopy(halcyra::ByteSpan(key, keyBytes));
      return engine::buildBootstrapSession(halcyra::asBytes({configuration, length}), keyCopy.bytes());
    });
  });
}

// A handle that names no session is ignored, so stopping twice is harmless.
extern "C" void zqBootstrapStop(int32_t handle) {
  engine::guarded([&] { HandleTables::process().stopBootstrap(handle); });
}

extern "C" char* zqBootstrapRequest(int32_t handle, const char* path, const uint8_t* body, int32_t bodyLength) {
  return engine::guardedText([&]() -> char* {
    // A null body is accepted only with length 0, and 4096 bytes is the longest body that passes.
    if (!path || bodyLength < 0 || bodyLength > maxBodyBytes || (bodyLength > 0 && !body)) {
      return failureReply(BootstrapFailure::invalidRequest);
    }
    const std::size_t pathLength = strnlen(path, maxPathBytes + 1);
    if (pathLength > maxPathBytes) return failureReply(BootstrapFailure::invalidRequest);

    // The shared pointer keeps the session alive for the whole request even if another thread
    // stops the handle meanwhile; that stop closes the session, and the request fails.
    auto session = HandleTables::process().bootstrap(handle);
    if (!session) return failureReply(BootstrapFailure::setupStopped);

    // Declared outside the block so that the reply outlives the body copy, which is destroyed as
    // soon as the request returns.
    std::optional<engine::BootstrapReply> reply;
    {
      halcyra::SecretBytes bodyCopy =
          bodyLength > 0 ? halcyra::SecretBytes(halcyra::ByteSpan(body, static_cast<std::size_t>(bodyLength)))
                         : halcyra::SecretBytes();
      reply = session->request(std::string_view(path, pathLength), bodyCopy.bytes(),
                               std::chrono::steady_clock::now() + requestTimeLimit);
    }
    if (!reply) return failureReply(BootstrapFailure::setupRequestFailed);
    const auto text = engine::requestReplyText(*reply);
    if (!text) return failureReply(BootstrapFailure::invalidResponse);
    return engine::mallocText(*text);
  }, [] { return engine::failureReplyText(BootstrapFailure::setupRequestFailed); });
}

extern "C" char* zqBootstrapStats(int32_t handle) {
  return engine::guardedText([&]() -> char* {
    auto session = HandleTables::process().bootstrap(handle);
    if (!session) return engine::mallocText(engine::stoppedStatisticsText());
    const auto text = engine::bootstrapStatisticsText(session->publicStatistics());
    // Encoding fails when the transport state is not UTF-8; the caller then gets the same text as
    // after an exception.
    return engine::mallocText(text ? *text : engine::unavailableStatisticsText());
  }, engine::unavailableStatisticsText);
}
