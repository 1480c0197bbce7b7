#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace tovel {

// How the activation helper is run: through pkexec, which asks the user to
// authenticate, or directly when this process is root already.
struct ActivationHelperCommand {
  std::string pkexec = "/usr/bin/pkexec";
  std::filesystem::path helper;
  bool direct = false;

  // The helper beside the executable ("<prefix>/bin/halcyra-tovel-activate"), direct
  // when the effective user is root.
  static ActivationHelperCommand beside(const std::filesystem::path& executable);
};

// The failures of an activation, in the platform's system-extension domain.
struct ActivationFailure {
  static constexpr const char* domain = "OSSystemExtensionErrorDomain";
  static constexpr std::int64_t unknown = 1;
  static constexpr std::int64_t extensionNotFound = 4;  // no helper to run in this installation
  static constexpr std::int64_t requestCanceled = 11;  // the authentication was dismissed
  static constexpr std::int64_t authorizationRequired = 13;  // authentication refused
};

// Runs the helper for one identifier on a thread of its own. `approvalAsked` is called
// once, right after pkexec has been started (never for a direct run); the helper's
// question whether to replace an installed copy is answered yes exactly when both carry
// the same identifier; `finished` is called once at the end: null for success, else
// the helper's failure, or pkexec's dismissal (exit 126) or refusal (exit 127). A
// helper that is missing or cannot be run is reported through `finished` at once
// (extensionNotFound), before anyone is asked to authenticate.
void runActivationHelper(const ActivationHelperCommand& command, const std::string& identifier,
                         std::function<void()> approvalAsked, std::function<void(std::exception_ptr)> finished);

}  // namespace tovel
