#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "TovelCore/Remote/RemoteAccountRequest.h"
#include "common/SecretBytes.h"

namespace tovel {

// The body of an enveloped onboarding call as compact JSON:
// {"request": <the signed account request>, "payload": {<name>: <field>, ...}}, the
// payload's keys in the order given, each value a text. The fields may hold a
// password, so the body is built in one buffer of its final size and handed over as
// wiped bytes; no other copy of a field is made. names and fields have one entry each
// per field.
halcyra::SecretBytes onboardingEnvelope(const RemoteAccountRequest& request, const std::vector<std::string_view>& names,
                                        const std::vector<std::string>& fields);

}  // namespace tovel
