#pragma once

#include <string_view>

#include "common/Bytes.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/Error.h"
#include "host/internal/httpclient/HttpClient.h"

namespace engine::connector {

inline constexpr std::size_t onboardingBodyLimit = 4096;
inline constexpr std::size_t onboardingReplyLimit = 32768;

struct OnboardingReply {
  long status = 0;
  halcyra::Bytes body;
};

// The request's own rules: one of the four onboarding paths exactly, a body of at
// most 4096 bytes, and none for health; else invalid_configuration.
common::Status checkOnboardingRequest(std::string_view path, halcyra::ByteSpan body);

// One request to the shop's onboarding interface at `httpsOrigin`: the path must be
// one of the four onboarding paths and the body at most 4096 bytes (health: empty,
// sent with GET; the others with POST), else invalid_configuration before anything is
// sent. Every request carries "Content-Type: application/json". The reply must have
// come over verified TLS, set no cookie, be JSON and hold at most 32768 bytes; it is
// returned whatever its status. Every other failure is employee_service_unavailable.
common::Result<OnboardingReply> sendOnboardingRequest(const common::Context& context, httpclient::HttpClient& client,
                                                      std::string_view httpsOrigin, std::string_view path,
                                                      halcyra::ByteSpan body);

}  // namespace engine::connector
