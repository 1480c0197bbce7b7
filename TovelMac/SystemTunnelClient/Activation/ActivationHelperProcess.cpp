#include "TovelMac/SystemTunnelClient/Activation/ActivationHelperProcess.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/Error.h"
#include "common/FileDescriptor.h"
#include "common/ProcessDescriptor.h"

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

// Every run's state changes under this one lock, and every waiter waits on the one
// signal: a run waits for the one before it, and end() wakes a run still waiting.
std::mutex helperMutex;
std::condition_variable helperChanged;
// The run started last, which the next waits for.
std::shared_ptr<ActivationHelperRun::State> lastRun;

}  // namespace

struct ActivationHelperRun::State {
  bool ended = false;
  // The helper reported its outcome: it is left to finish.
  bool decided = false;
  bool reaped = false;
  // It could not be signalled: pkexec has made it root's, so its prompt is over, and
  // nothing waits for its end any more.
  bool released = false;
  std::chrono::steady_clock::time_point endedAt;
  // From the start of the helper until it has been reaped.
  halcyra::FileDescriptor process;
  // Our end of the helper's output, shut down to wake the reader.
  halcyra::FileDescriptor events;
};

namespace {

void signalLocked(ActivationHelperRun::State& state, int signal) {
  if (halcyra::signalProcess(state.process, signal) || state.released) return;
  state.released = true;
  helperChanged.notify_all();
}

// The helper is asked to go, and the reader of its output is woken.
void askToEndLocked(ActivationHelperRun::State& state) {
  signalLocked(state, SIGTERM);
  ::shutdown(state.events.get(), SHUT_RDWR);
}

}  // namespace

void ActivationHelperRun::end() {
  std::lock_guard lock(helperMutex);
  State& state = *state_;
  if (state.ended) return;
  state.ended = true;
  state.endedAt = std::chrono::steady_clock::now();
  helperChanged.notify_all();
  if (state.decided || state.reaped || !state.process) return;
  askToEndLocked(state);
}

namespace {

struct Started {
  pid_t child = -1;
  halcyra::FileDescriptor answers;
};

// Forks and executes the helper with its input and output on sockets of their own; the
// run keeps the process handle and the output. The answers go over a socket, not a
// pipe: a helper that has gone makes the write fail with EPIPE instead of killing this
// process with SIGPIPE; the output is a socket so that end() can wake its reader.
std::optional<Started> start(std::vector<std::string> arguments, ActivationHelperRun::State& state) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int input[2];
  int output[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return std::nullopt;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return std::nullopt;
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
  Started started{child, halcyra::FileDescriptor(input[1])};
  halcyra::FileDescriptor events(output[0]);
  if (child < 0) return std::nullopt;
  // Not reaped before this run reaps it, so the process cannot be another one yet.
  auto process = halcyra::openProcessDescriptor(child);
  std::lock_guard lock(helperMutex);
  state.process = std::move(process);
  state.events = std::move(events);
  if (state.ended) askToEndLocked(state);
  return started;
}

// Reads the helper's events until its outcome or the end of its output.
std::optional<std::exception_ptr> readOutcome(int events, int answers) {
  std::string pending;
  while (const auto line = readLine(events, pending)) {
    const auto event = nlohmann::json::parse(*line, nullptr, false);
    if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) continue;
    const std::string word = event["event"];
    if (word == "replace?") {
      const auto installed = identifierOf(event, "installed");
      const bool replace = !installed.empty() && installed == identifierOf(event, "new");
      const std::string answer = replace ? "replace\n" : "cancel\n";
      [[maybe_unused]] const auto written = ::send(answers, answer.data(), answer.size(), MSG_NOSIGNAL);
    } else if (word == "finished") {
      return nullptr;
    } else if (word == "failed") {
      const auto domain = event.value("domain", std::string(ActivationFailure::domain));
      const auto code = event.contains("code") && event["code"].is_number_integer() ? event["code"].get<std::int64_t>()
                                                                                    : ActivationFailure::unknown;
      return std::make_exception_ptr(PlatformError(domain, code));
    }
  }
  return std::nullopt;
}

// Waits until the helper has exited, killing one that was asked to end and has not
// gone within the grace, and reaps it; its exit status, -1 when it did not exit itself.
int reap(pid_t child, ActivationHelperRun::State& state) {
  bool killed = false;
  // Without a process handle (a kernel older than 5.3) nothing can be waited for but
  // the exit itself.
  while (state.process) {
    pollfd exited{-1, POLLIN, 0};
    {
      std::lock_guard lock(helperMutex);
      exited.fd = state.process.get();
      if (state.ended && !state.decided && !killed &&
          std::chrono::steady_clock::now() - state.endedAt >= ActivationHelperRun::terminationGrace) {
        signalLocked(state, SIGKILL);
        killed = true;
      }
    }
    // Looked at again every so often: end() may come while the helper runs on.
    if (halcyra::retryOnInterrupt([&] { return ::poll(&exited, 1, 50); }) != 0) break;
  }
  int status = 0;
  halcyra::retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ActivationHelperCommand ActivationHelperCommand::beside(const std::filesystem::path& executable) {
  ActivationHelperCommand command;
  command.helper = executable.parent_path() / "halcyra-tovel-activate";
  command.direct = ::geteuid() == 0;
  return command;
}

std::shared_ptr<ActivationHelperRun> runActivationHelper(const ActivationHelperCommand& command,
                                                         const std::string& identifier,
                                                         std::function<void()> approvalAsked,
                                                         std::function<void(std::exception_ptr)> finished) {
  auto state = std::make_shared<ActivationHelperRun::State>();
  auto run = std::make_shared<ActivationHelperRun>(state);
  if (::access(command.helper.c_str(), X_OK) != 0 || (!command.direct && ::access(command.pkexec.c_str(), X_OK) != 0)) {
    state->reaped = true;
    finished(failure(ActivationFailure::extensionNotFound));
    return run;
  }
  std::vector<std::string> arguments;
  if (!command.direct) arguments.push_back(command.pkexec);
  arguments.push_back(command.helper.string());
  arguments.push_back(identifier);
  std::shared_ptr<ActivationHelperRun::State> previous;
  {
    std::lock_guard lock(helperMutex);
    previous = std::exchange(lastRun, state);
  }
  const bool asks = !command.direct;

  std::thread([state, previous, arguments = std::move(arguments), asks, approvalAsked = std::move(approvalAsked),
               finished = std::move(finished)]() mutable {
    {
      std::unique_lock lock(helperMutex);
      helperChanged.wait(lock, [&] { return !previous || previous->reaped || previous->released || state->ended; });
      previous.reset();
      if (state->ended) {
        state->reaped = true;
        helperChanged.notify_all();
        lock.unlock();
        finished(failure(ActivationFailure::requestCanceled));
        return;
      }
    }
    auto started = start(std::move(arguments), *state);
    if (!started) {
      {
        std::lock_guard lock(helperMutex);
        state->reaped = true;
        helperChanged.notify_all();
      }
      finished(failure(ActivationFailure::unknown));
      return;
    }
    // pkexec asks the user at once; the approval stage begins with it.
    if (asks && approvalAsked) approvalAsked();

    auto outcome = readOutcome(state->events.get(), started->answers.get());
    if (outcome) {
      std::lock_guard lock(helperMutex);
      state->decided = true;
    }
    started->answers.reset();
    const int exit = reap(started->child, *state);
    {
      std::lock_guard lock(helperMutex);
      state->process.reset();
      state->events.reset();
      state->reaped = true;
      helperChanged.notify_all();
    }
    if (!outcome) {
      outcome = failure(exit == 126   ? ActivationFailure::requestCanceled
                        : exit == 127 ? ActivationFailure::authorizationRequired
                                      : ActivationFailure::unknown);
    }
    finished(*outcome);
  }).detach();
  return run;
}

}  // namespace tovel
