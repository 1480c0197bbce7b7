#include "TovelMac/SystemTunnelClient/Activation/ActivationHelperProcess.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/Error.h"
#include "common/FileDescriptor.h"

namespace tovel {
namespace {

constexpr std::size_t longestLine = 4096;

std::exception_ptr failure(std::int64_t code) {
  return std::make_exception_ptr(PlatformError(ActivationFailure::domain, code));
}

// One line of the helper's output; none at its end or past the longest line.
std::optional<std::string> readLine(int descriptor, std::string& pending) {
  for (;;) {
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      auto line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    if (pending.size() > longestLine) return std::nullopt;
    char buffer[512];
    const auto got = halcyra::retryOnInterrupt([&] { return ::read(descriptor, buffer, sizeof buffer); });
    if (got <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string identifierOf(const nlohmann::json& event, const char* side) {
  const auto found = event.find(side);
  if (found == event.end() || !found->is_object()) return {};
  const auto identifier = found->find("identifier");
  return identifier != found->end() && identifier->is_string() ? identifier->get<std::string>() : std::string();
}

}  // namespace

ActivationHelperCommand ActivationHelperCommand::beside(const std::filesystem::path& executable) {
  ActivationHelperCommand command;
  command.helper = executable.parent_path() / "halcyra-tovel-activate";
  command.direct = ::geteuid() == 0;
  return command;
}

void runActivationHelper(const ActivationHelperCommand& command, const std::string& identifier,
                         std::function<void()> approvalAsked, std::function<void(std::exception_ptr)> finished) {
  std::vector<std::string> arguments;
  if (!command.direct) arguments.push_back(command.pkexec);
  arguments.push_back(command.helper.string());
  arguments.push_back(identifier);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  if (::access(command.helper.c_str(), X_OK) != 0 || (!command.direct && ::access(command.pkexec.c_str(), X_OK) != 0)) {
    finished(failure(ActivationFailure::extensionNotFound));
    return;
  }
  // The answers go over a socket, not a pipe: a helper that has gone makes the write
  // fail with EPIPE instead of killing this process with SIGPIPE.
  int input[2];
  int output[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    finished(failure(ActivationFailure::unknown));
    return;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    finished(failure(ActivationFailure::unknown));
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  auto answers = std::make_shared<halcyra::FileDescriptor>(input[1]);
  auto events = std::make_shared<halcyra::FileDescriptor>(output[0]);
  if (child < 0) {
    finished(failure(ActivationFailure::unknown));
    return;
  }
  // pkexec asks the user at once; the approval stage begins with it.
  if (!command.direct && approvalAsked) approvalAsked();

  std::thread([child, answers, events, finished = std::move(finished)] {
    std::string pending;
    std::optional<std::exception_ptr> outcome;
    while (!outcome) {
      const auto line = readLine(events->get(), pending);
      if (!line) break;
      const auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) continue;
      const std::string word = event["event"];
      if (word == "replace?") {
        const auto installed = identifierOf(event, "installed");
        const bool replace = !installed.empty() && installed == identifierOf(event, "new");
        const std::string answer = replace ? "replace\n" : "cancel\n";
        [[maybe_unused]] const auto written = ::send(answers->get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      } else if (word == "finished") {
        outcome = nullptr;
      } else if (word == "failed") {
        const auto domain = event.value("domain", std::string(ActivationFailure::domain));
        const auto code = event.contains("code") && event["code"].is_number_integer()
                              ? event["code"].get<std::int64_t>()
                              : ActivationFailure::unknown;
        outcome = std::make_exception_ptr(PlatformError(domain, code));
      }
    }
    answers->reset();
    events->reset();
    int status = 0;
    halcyra::retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
    if (!outcome) {
      const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      outcome = failure(exit == 126   ? ActivationFailure::requestCanceled
                        : exit == 127 ? ActivationFailure::authorizationRequired
                                      : ActivationFailure::unknown);
    }
    finished(*outcome);
  }).detach();
}

}  // namespace tovel
