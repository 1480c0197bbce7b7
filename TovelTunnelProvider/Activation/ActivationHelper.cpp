#include "TovelTunnelProvider/Activation/ActivationHelper.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/FileDescriptor.h"

namespace tovel::provider {
namespace {

namespace fs = std::filesystem;

constexpr int readyLimitMilliseconds = 10000;
constexpr int stopLimitMilliseconds = 10000;

bool validIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 200 || identifier.front() == '.' || identifier.back() == '.') {
    return false;
  }
  for (std::size_t i = 0; i < identifier.size(); ++i) {
    const char c = identifier[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         (c == '.' && identifier[i - 1] != '.');
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void emit(std::ostream& events, const nlohmann::json& event) { events << event.dump() << "\n" << std::flush; }

bool syncFile(const fs::path& path) {
  halcyra::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return file && ::fsync(file.get()) == 0;
}

bool copyFile(const fs::path& from, const fs::path& to, fs::perms mode) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return false;
  fs::permissions(to, mode, error);
  return !error && syncFile(to);
}

// Written beside the target, synced, then renamed over it.
bool writeAtomically(const fs::path& path, const std::string& text) {
  const auto temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  fs::permissions(temporary, fs::perms(0644), error);
  if (error || !syncFile(temporary)) return false;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return false;
  return syncFile(path.parent_path());
}

bool listening(const fs::path& socket) {
  halcyra::FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!probe || socket.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Waits for the process to end, by its pid descriptor (no polling loop).
bool ended(int pidDescriptor, int limitMilliseconds) {
  pollfd wait{pidDescriptor, POLLIN, 0};
  return halcyra::retryOnInterrupt([&] { return ::poll(&wait, 1, limitMilliseconds); }) == 1;
}

void stopPrevious(const fs::path& pidFile, const fs::path& executable) {
  std::ifstream in(pidFile);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return;
  char target[4096];
  const auto length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) return;
  const std::string running(target, static_cast<std::size_t>(length));
  // Only our service: a pid file can outlive its process and the number be reused.
  if (running != executable.string() && running != executable.string() + " (deleted)") return;
  halcyra::FileDescriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!handle) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (!ended(handle.get(), stopLimitMilliseconds)) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ended(handle.get(), stopLimitMilliseconds);
  }
}

}  // namespace

fs::path ActivationPaths::bundle(const std::string& identifier) const {
  return ExtensionBundle::directory(prefix / "bin" / "halcyra-tovel-activate", identifier);
}
fs::path ActivationPaths::installed(const std::string& identifier) const { return stateDirectory / identifier; }
fs::path ActivationPaths::stateFile(const std::string& identifier) const {
  return stateDirectory / (identifier + ".json");
}

ActivationHelper::ActivationHelper(ActivationPaths paths, VendorKey key, ServiceStarter starter)
    : paths_(std::move(paths)), key_(std::move(key)), starter_(std::move(starter)) {}

int ActivationHelper::run(const std::string& identifier, std::istream& answers, std::ostream& events) {
  const auto failure = activate(identifier, answers, events);
  if (failure) {
    emit(events, {{"event", "failed"}, {"domain", errorDomain}, {"code", *failure}});
    return 1;
  }
  emit(events, {{"event", "finished"}});
  return 0;
}

std::optional<std::int64_t> ActivationHelper::activate(const std::string& identifier, std::istream& answers,
                                                       std::ostream& events) {
  if (!validIdentifier(identifier)) return validationFailed;
  const auto bundle = paths_.bundle(identifier);
  const auto info = ExtensionBundle::read(bundle);
  if (!info || info->identifier != identifier) return extensionNotFound;
  const auto executable = bundle / ActivationPaths::serviceExecutable;
  if (!TrustedInstallation::onTrustedPath(executable) || !TrustedInstallation::onTrustedPath(bundle / "Info.json")) {
    return unsupportedParentBundleLocation;
  }
  if (!TrustedInstallation::isTrusted(executable, key_) || !TrustedInstallation::isTrusted(bundle / "Info.json", key_)) {
    return codeSignatureInvalid;
  }

  const auto installedExecutable = paths_.installed(identifier) / ActivationPaths::serviceExecutable;
  if (const auto state = ExtensionBundle::readJsonObject(paths_.stateFile(identifier))) {
    const auto installedVersion = textMember(*state, "version").value_or("");
    const auto enabled = state->find("enabled");
    const bool current = installedVersion == info->version && enabled != state->end() && *enabled == true &&
                         TrustedInstallation::isTrusted(installedExecutable, key_);
    if (current) {
      if (!listening(paths_.socket()) && !starter_(installedExecutable, paths_.socket())) return std::int64_t{1};
      return std::nullopt;
    }
    emit(events, {{"event", "replace?"},
                  {"installed", {{"identifier", textMember(*state, "identifier").value_or("")},
                                 {"version", installedVersion}}},
                  {"new", {{"identifier", info->identifier}, {"version", info->version}}}});
    std::string answer;
    if (!std::getline(answers, answer) || answer != "replace") return requestCanceled;
  }
  if (!install(bundle, *info)) return std::int64_t{1};
  if (!starter_(installedExecutable, paths_.socket())) return std::int64_t{1};
  return std::nullopt;
}

bool ActivationHelper::install(const fs::path& bundle, const ExtensionBundle& info) {
  std::error_code error;
  fs::create_directories(paths_.stateDirectory, error);
  if (error) return false;
  fs::permissions(paths_.stateDirectory, fs::perms(0755), error);
  const auto target = paths_.installed(info.identifier);
  const auto fresh = fs::path(target.string() + ".new");
  const auto old = fs::path(target.string() + ".old");
  fs::remove_all(fresh, error);
  fs::remove_all(old, error);
  if (!fs::create_directory(fresh, error) || error) return false;
  fs::permissions(fresh, fs::perms(0755), error);
  const std::string executable = ActivationPaths::serviceExecutable;
  const bool copied = copyFile(bundle / executable, fresh / executable, fs::perms(0755)) &&
                      copyFile(bundle / (executable + ".sig"), fresh / (executable + ".sig"), fs::perms(0644)) &&
                      copyFile(bundle / "Info.json", fresh / "Info.json", fs::perms(0644)) &&
                      copyFile(bundle / "Info.json.sig", fresh / "Info.json.sig", fs::perms(0644)) && syncFile(fresh);
  // What was copied must still be what was verified.
  if (!copied || !TrustedInstallation::isTrusted(fresh / executable, key_)) {
    fs::remove_all(fresh, error);
    return false;
  }
  // The service that runs the old copy goes first, while its path still names it.
  stopPrevious(paths_.runDirectory / "tunneld.pid", target / executable);
  if (fs::exists(target) && ::rename(target.c_str(), old.c_str()) != 0) return false;
  if (::rename(fresh.c_str(), target.c_str()) != 0) return false;
  fs::remove_all(old, error);
  syncFile(paths_.stateDirectory);
  const nlohmann::json state = {{"identifier", info.identifier}, {"version", info.version}, {"enabled", true}};
  return writeAtomically(paths_.stateFile(info.identifier), state.dump() + "\n");
}

bool startServiceDirectly(const fs::path& executable, const fs::path& socket) {
  std::error_code error;
  fs::create_directories(socket.parent_path(), error);
  if (error) return false;
  fs::permissions(socket.parent_path(), fs::perms(0755), error);
  const auto pidFile = socket.parent_path() / "tunneld.pid";
  stopPrevious(pidFile, executable);

  int ready[2];
  int pidPipe[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  halcyra::FileDescriptor readyIn(ready[0]);
  halcyra::FileDescriptor pidIn(pidPipe[0]);
  const pid_t first = ::fork();
  if (first == 0) {
    // Detached from the helper's session, with a parent that is gone at once.
    ::setsid();
    const pid_t service = ::fork();
    if (service == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(ready[1], 3);
      ::execl(executable.c_str(), executable.c_str(), "--socket", socket.c_str(), "--ready-fd", "3",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::write(pidPipe[1], &service, sizeof service);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(pidPipe[1]);
  if (first < 0) return false;
  ::waitpid(first, nullptr, 0);
  pid_t service = 0;
  if (::read(pidIn.get(), &service, sizeof service) != sizeof service || service <= 0) return false;
  pollfd wait{readyIn.get(), POLLIN, 0};
  char line[8] = {};
  if (halcyra::retryOnInterrupt([&] { return ::poll(&wait, 1, readyLimitMilliseconds); }) != 1 ||
      ::read(readyIn.get(), line, sizeof line) <= 0) {
    ::kill(service, SIGKILL);
    return false;
  }
  return writeAtomically(pidFile, std::to_string(service) + "\n");
}

bool restartServiceUnit(const fs::path&, const fs::path&) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/usr/bin/systemctl", "systemctl", "restart", "halcyra-tovel-tunneld.service", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (child < 0) return false;
  int status = 0;
  halcyra::retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tovel::provider
