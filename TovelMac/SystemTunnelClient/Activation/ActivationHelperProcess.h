#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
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

// One run of the helper, from its start until this process has reaped it.
class ActivationHelperRun {
 public:
  // How long a helper asked to end may take before it is killed.
  static constexpr std::chrono::milliseconds terminationGrace{300};

  // The wait for the helper is over (it ran out, or was cancelled). A helper that has
  // not reported its outcome yet is ended: SIGTERM, SIGKILL after the grace, then
  // reaped; one that has reported is left to finish. A run whose helper has not started
  // yet never starts it. Returns at once; any thread.
  void end();

  struct State;
  explicit ActivationHelperRun(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Runs the helper for one identifier on a thread of its own. `approvalAsked` is called
// once, right after pkexec has been started (never for a direct run); the helper's
// question whether to replace an installed copy is answered yes exactly when both carry
// the same identifier; `finished` is called once at the end, after the helper has been
// reaped: null for success, else the helper's failure, or pkexec's dismissal (exit
// 126) or refusal (exit 127). A helper that is missing or cannot be run is reported
// through `finished` at once (extensionNotFound), before anyone is asked to
// authenticate.
//
// No two helpers of this process run at once, so that no two authentication prompts
// ever stand side by side: a run starts its helper only once the one before it has been
// reaped, or has been ended and could not be signalled (pkexec has authenticated, and
// the helper runs as root to its own end).
std::shared_ptr<ActivationHelperRun> runActivationHelper(const ActivationHelperCommand& command,
                                                         const std::string& identifier,
                                                         std::function<void()> approvalAsked,
                                                         std::function<void(std::exception_ptr)> finished);

}  // namespace tovel
