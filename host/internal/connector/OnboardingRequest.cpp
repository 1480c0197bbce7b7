/*
 * Sends one onboarding request to the shop and hands back its reply, after checking the path and
 * body against a fixed list and a size limit.
 */
#include "host/internal/connector/OnboardingRequest.h"

#include <algorithm>
#include <array>

#include "common/SecretBytes.h"

namespace engine::connector {

namespace {

constexpr std::string_view healthPath = "/api/onboarding/health";
constexpr std::array<std::string_view, 4> onboardingPaths = {
    "/api/onboarding/challenge", "/api/onboarding/create", "/api/onboarding/status", healthPath};

}  // namespace

common::Status checkOnboardingRequest(std::string_view path, halcyra::ByteSpan body) {
  const bool known = std::find(onboardingPaths.begin(), onboardingPaths.end(), path) != onboardingPaths.end();
  if (!known || body.size() > onboardingBodyLimit) return common::errors::invalidConfiguration;
  // Health is sent as a GET, so a body there is a caller's mistake and is refused before anything
  // is sent.
  if (path == healthPath && !body.empty()) return common::errors::invalidConfiguration;
  return {};
}

common::Result<OnboardingReply> sendOnboardingRequest(const common::Context& context, httpclient::HttpClient& client,
                                                      std::string_view httpsOrigin, std::string_view path,
                                                      halcyra::ByteSpan body) {
  if (auto refused = checkOnboardingRequest(path, body); !refused) return refused.error();
  const bool health = path == healthPath;

  httpclient::HttpRequest request;
  request.method = health ? httpclient::Method::get : httpclient::Method::post;
  // Plain joining works because each permitted path starts with a slash; the origin must not end
  // in one.
  request.url = std::string(httpsOrigin) + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body.assign(body.begin(), body.end());
  request.maxBodyBytes = onboardingReplyLimit;
  auto reply = client.perform(context, request);
  // The request body may be a secret of the setup; the copy goes once sent.
  halcyra::wipe(std::span<std::uint8_t>(request.body));
  // Checked after the wipe, so the copy is cleared on failure too. A reply counts only over
  // verified TLS and as JSON.
  if (!reply || !reply->verifiedTls || !reply->contentType.starts_with("application/json")) {
    return common::errors::employeeServiceUnavailable;
  }
  // The HTTP status is passed on unjudged, so an error status still arrives as a successful result
  // and the caller must look at it.
  return OnboardingReply{reply->status, std::move(reply->body)};
}

}  // namespace engine::connector
