#pragma once

#include <exception>
#include <string>

namespace tovel {

// The sentence the window shows for an error: fixed sentences for the core's cases,
// for a tunnel service installed where the system refuses to activate it, for the
// start-key hand-over and for a tunnel service that refuses this account; a shop's own
// refusal; otherwise the error's report code.
std::string errorSentence(const std::exception& error);

// The domain the system reports activation refusals in; code 3 means the
// application is not installed where it may activate its tunnel service.
inline constexpr const char* systemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
inline constexpr long long unsupportedLocationCode = 3;

}  // namespace tovel
