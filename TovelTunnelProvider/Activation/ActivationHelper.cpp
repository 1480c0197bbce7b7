#include "TovelTunnelProvider/Activation/ActivationHelper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"
#include "TovelTunnelProvider/Activation/SystemDirectory.h"
#include "common/FileDescriptor.h"
#include "common/ProcessDescriptor.h"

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

void emit(std::ostream& events, const nlohmann::json& event) { events << event.dump() << "\n" << std::flush; }

bool syncFile(const fs::path& path) {
  halcyra::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return file && ::fsync(file.get()) == 0;
}

// Writes bytes already verified into a new file; what is installed is what was checked,
// whatever happens to the bundle meanwhile.
bool writeNewFile(const fs::path& path, const halcyra::Bytes& bytes, mode_t mode) {
  halcyra::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file || ::fchmod(file.get(), mode) != 0) return false;
  for (std::size_t done = 0; done < bytes.size();) {
    const auto wrote = halcyra::retryOnInterrupt(
        [&] { return ::write(file.get(), bytes.data() + done, bytes.size() - done); });
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return ::fsync(file.get()) == 0;
}

// The first symbolic link in the bundle or on the way to it from the prefix.
std::optional<fs::path> symbolicLinkIn(const fs::path& prefix, const fs::path& bundle) {
  auto directory = prefix;
  for (const auto& part : bundle.lexically_relative(prefix)) {
    directory /= part;
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(directory, error))) return directory;
  }
  std::error_code error;
  for (fs::recursive_directory_iterator entry(bundle, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->is_symlink()) return entry->path();
  }
  return std::nullopt;
}

constexpr const char* pidFileName = "tunneld.pid";

// The run directory when it is there and sound; the reason when it is there and is not.
std::variant<std::monostate, SystemDirectory, std::string> existingRunDirectory(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return std::monostate();
  auto opened = SystemDirectory::open(path, false);
  if (auto* directory = std::get_if<SystemDirectory>(&opened)) return std::move(*directory);
  return std::get<std::string>(opened);
}

// A hello answered by root's service of that identifier within the limit.
bool helloAnswered(const fs::path& socket, const std::string& identifier, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto service = connectUnixSocket(socket.string());
  const auto peer = service ? peerCredentials(service.get()) : std::nullopt;
  if (!peer || peer->uid != 0) return false;
  try {
    writeServiceFrame(service.get(), {{"id", 1}, {"command", "hello"}});
    const auto reply = readServiceFrame(service.get(), std::nullopt, deadline);
    if (!reply || !reply->contains("reply") || !(*reply)["reply"].is_object()) return false;
    return textMember((*reply)["reply"], "identifier") == identifier;
  } catch (const ServiceFrameError&) {
    return false;
  }
}

// systemctl's exit status (-1 when it could not run) and what it printed.
int systemctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  std::vector<std::string> command{"/usr/bin/systemctl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  halcyra::FileDescriptor reading(out[0]);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (child < 0) return -1;
  char buffer[512];
  for (ssize_t got; (got = halcyra::retryOnInterrupt([&] { return ::read(reading.get(), buffer, sizeof buffer); })) > 0;) {
    if (output && output->size() < 4096) output->append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  halcyra::retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* serviceUnit = "halcyra-tovel-tunneld.service";

// Waits for the process to end, by its pid descriptor (no polling loop).
bool ended(int pidDescriptor, int limitMilliseconds) {
  pollfd wait{pidDescriptor, POLLIN, 0};
  return halcyra::retryOnInterrupt([&] { return ::poll(&wait, 1, limitMilliseconds); }) == 1;
}

// Stops the service the pid file names, only while it runs that executable: a pid file
// can outlive its process and the number be reused. The process is pinned by its
// descriptor before anything is checked, so the one checked is the one signalled.
void stopPrevious(const SystemDirectory& run, const fs::path& executable) {
  const auto text = run.read(pidFileName);
  std::istringstream in(text.value_or(""));
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 1) return;
  const auto process = halcyra::openProcessDescriptor(pid);
  if (!process) return;
  const halcyra::FileDescriptor proc(::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Alive after /proc/<pid> was opened: that directory is the pinned process's.
  if (!proc || !halcyra::signalProcess(process, 0)) return;
  char target[4096];
  const auto length = ::readlinkat(proc.get(), "exe", target, sizeof target - 1);
  if (length <= 0) return;
  const std::string running(target, static_cast<std::size_t>(length));
  if (running != executable.string() && running != executable.string() + " (deleted)") return;
  if (!halcyra::signalProcess(process, SIGTERM)) return;
  if (!ended(process.get(), stopLimitMilliseconds)) {
    halcyra::signalProcess(process, SIGKILL);
    ended(process.get(), stopLimitMilliseconds);
  }
}

// The state directory's lock, held until the descriptor closes (also by a crash); the
// reason when it cannot be taken.
std::variant<halcyra::FileDescriptor, std::string> lockStateDirectory(const fs::path& directory) {
  const auto path = directory / ActivationHelper::lockName;
  halcyra::FileDescriptor lock(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(0600)));
  if (!lock) return path.string() + ": " + std::strerror(errno);
  if (halcyra::retryOnInterrupt([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) {
    return path.string() + ": cannot be locked: " + std::strerror(errno);
  }
  return lock;
}

// What crashed runs left, under the lock that no other run now holds: an old copy moved
// aside when its target names nothing goes back, as the copy that stays; every other
// staging directory goes.
void clearInterruptedInstalls(const fs::path& stateDirectory, const fs::path& runDirectory,
                              const std::string& identifier) {
  const auto prefix = stagingPrefix(identifier);
  const auto target = stateDirectory / identifier;
  std::error_code error;
  std::vector<fs::path> left;
  for (fs::directory_iterator entry(stateDirectory, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().starts_with(prefix)) left.push_back(entry->path());
  }
  for (const auto& path : left) {
    if (path.filename().string().ends_with(".old") && !fs::exists(fs::symlink_status(target, error))) {
      if (::rename(path.c_str(), target.c_str()) == 0) continue;
    }
    // A crash after the swap leaves the old copy here, and its service running.
    if (const auto run = existingRunDirectory(runDirectory); std::holds_alternative<SystemDirectory>(run)) {
      stopPrevious(std::get<SystemDirectory>(run), path / ActivationPaths::serviceExecutable);
    }
    fs::remove_all(path, error);
  }
}

bool exchangeUnsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

std::string stagingPrefix(const std::string& identifier) { return "." + identifier + ".staging-"; }

fs::path ActivationPaths::bundle(const std::string& identifier) const {
  return ExtensionBundle::directory(prefix / "bin" / "halcyra-tovel-activate", identifier);
}
fs::path ActivationPaths::installed(const std::string& identifier) const { return stateDirectory / identifier; }
fs::path ActivationPaths::stateFile(const std::string& identifier) const {
  return stateDirectory / (identifier + ".json");
}

ActivationHelper::ActivationHelper(ActivationPaths paths, VendorKey key, ServiceStarter starter, ServiceState state,
                                   ActivationSettings settings)
    : paths_(std::move(paths)),
      key_(std::move(key)),
      starter_(std::move(starter)),
      state_(std::move(state)),
      settings_(std::move(settings)) {}

void ActivationHelper::told(InstallStep step, const fs::path& staging) const {
  if (settings_.watch) settings_.watch(step, staging);
}

bool ActivationHelper::serviceAnswers(const std::string& identifier) const {
  return helloAnswered(paths_.socket(), identifier, settings_.answerLimit);
}

std::optional<ActivationHelper::Refusal> ActivationHelper::started(const std::string& identifier,
                                                                   const fs::path& executable) {
  std::string reason;
  if (!starter_(executable, paths_.socket())) {
    reason = "the tunnel service did not start";
  } else if (!serviceAnswers(identifier)) {
    reason = "the tunnel service did not answer within " + std::to_string(settings_.answerLimit.count()) + " ms";
  } else {
    return std::nullopt;
  }
  const auto state = state_ ? state_() : std::string();
  return Refusal{1, state.empty() ? reason : reason + "; " + state};
}

int ActivationHelper::run(const std::string& identifier, std::istream& answers, std::ostream& events,
                          std::ostream& reasons) {
  const auto failure = activate(identifier, answers, events);
  if (failure) {
    reasons << "halcyra-tovel-activate: " << failure->reason << "\n" << std::flush;
    emit(events, {{"event", "failed"}, {"domain", errorDomain}, {"code", failure->code}});
    return 1;
  }
  emit(events, {{"event", "finished"}});
  return 0;
}

struct ActivationHelper::VerifiedBundle {
  ExtensionBundle info;
  SignedFile infoFile;
  SignedFile executable;
};

namespace {

std::int64_t codeOf(const UntrustedFile& refusal) {
  switch (refusal.kind()) {
    case UntrustedFile::Kind::missing:
      return ActivationHelper::extensionNotFound;
    case UntrustedFile::Kind::location:
      return ActivationHelper::unsupportedParentBundleLocation;
    case UntrustedFile::Kind::signature:
      break;
  }
  return ActivationHelper::codeSignatureInvalid;
}

}  // namespace

// Throws unless the directory holds a copy that verifies on its own and is the very
// bytes of the bundle that was verified.
void ActivationHelper::requireCopyOf(const VerifiedBundle& bundle, const fs::path& directory) const {
  if (TrustedInstallation::readTrusted(directory / ActivationPaths::serviceExecutable, key_).bytes !=
          bundle.executable.bytes ||
      TrustedInstallation::readTrusted(directory / "Info.json", key_).bytes != bundle.infoFile.bytes) {
    throw UntrustedFile(UntrustedFile::Kind::signature, directory.string() + ": the copy differs from the bundle");
  }
}

std::optional<ActivationHelper::Refusal> ActivationHelper::activate(const std::string& identifier,
                                                                    std::istream& answers, std::ostream& events) {
  if (!validIdentifier(identifier)) return Refusal{validationFailed, "the identifier given is not a bundle identifier"};
  // The service's socket and pid file lie there: nobody but root may have a say in it.
  const auto runDirectory = existingRunDirectory(paths_.runDirectory);
  if (const auto* refused = std::get_if<std::string>(&runDirectory)) return Refusal{1, *refused};
  const auto bundle = paths_.bundle(identifier);
  if (const auto link = symbolicLinkIn(paths_.prefix, bundle)) {
    return Refusal{unsupportedParentBundleLocation, link->string() + ": a symbolic link in the bundle"};
  }
  // Each signature is verified before anything it covers is read for its meaning.
  std::optional<VerifiedBundle> verified;
  try {
    auto infoFile = TrustedInstallation::readTrusted(bundle / "Info.json", key_);
    auto info = ExtensionBundle::parse(infoFile.bytes);
    if (!info) {
      return Refusal{extensionNotFound,
                     (bundle / "Info.json").string() + ": not an object with a CFBundleIdentifier and a CFBundleVersion"};
    }
    if (info->identifier != identifier) {
      return Refusal{extensionNotFound, (bundle / "Info.json").string() + ": names " + info->identifier};
    }
    auto executable = TrustedInstallation::readTrusted(bundle / ActivationPaths::serviceExecutable, key_);
    verified = VerifiedBundle{std::move(*info), std::move(infoFile), std::move(executable)};
    // Where systemd runs the service, it runs it under the bundle's unit or not at all: a
    // unit of another build lacks what this executable needs, or names another.
    if (settings_.loadedUnit) {
      const auto unit = TrustedInstallation::readTrusted(bundle / ActivationPaths::serviceUnit, key_);
      const std::string text(unit.bytes.begin(), unit.bytes.end());
      if (auto reason = unitOfAnotherBuild(text, bundle, settings_.loadedUnit())) {
        return Refusal{validationFailed, std::move(*reason)};
      }
    }
  } catch (const UntrustedFile& refusal) {
    return Refusal{codeOf(refusal), refusal.what()};
  }
  told(InstallStep::verified);

  // One run at a time checks, stages and swaps: another waits here, then finds the copy
  // this one installed current.
  std::error_code error;
  fs::create_directories(paths_.stateDirectory, error);
  if (error) return Refusal{1, "cannot install the service: " + paths_.stateDirectory.string() + ": " + error.message()};
  fs::permissions(paths_.stateDirectory, fs::perms(0755), error);
  auto lock = lockStateDirectory(paths_.stateDirectory);
  if (const auto* refused = std::get_if<std::string>(&lock)) return Refusal{1, "cannot install the service: " + *refused};
  clearInterruptedInstalls(paths_.stateDirectory, paths_.runDirectory, identifier);
  told(InstallStep::locked);

  const auto installed = paths_.installed(identifier);
  const auto installedExecutable = installed / ActivationPaths::serviceExecutable;
  if (const auto state = ExtensionBundle::readJsonObject(paths_.stateFile(identifier))) {
    const auto installedVersion = textMember(*state, "version").value_or("");
    const auto enabled = state->find("enabled");
    // A version says nothing of the bytes: a service rebuilt under the same build number,
    // or a copy damaged on disk, is not current.
    bool current = installedVersion == verified->info.version && enabled != state->end() && *enabled == true;
    try {
      if (current) requireCopyOf(*verified, installed);
    } catch (const UntrustedFile&) {
      current = false;
    }
    if (current) {
      if (serviceAnswers(identifier)) return std::nullopt;
      return started(identifier, installedExecutable);
    }
    emit(events, {{"event", "replace?"},
                  {"installed", {{"identifier", textMember(*state, "identifier").value_or("")},
                                 {"version", installedVersion}}},
                  {"new", {{"identifier", verified->info.identifier}, {"version", verified->info.version}}}});
    std::string answer;
    if (!std::getline(answers, answer) || answer != "replace") return Refusal{requestCanceled, "replacing was declined"};
  }
  if (auto refused = install(*verified)) return refused;
  return started(identifier, installedExecutable);
}

std::optional<ActivationHelper::Refusal> ActivationHelper::install(const VerifiedBundle& bundle) {
  const auto failed = [](const std::string& why) { return Refusal{1, "cannot install the service: " + why}; };
  const auto target = paths_.installed(bundle.info.identifier);
  // A directory of this run's own: no other run writes in it, and a crash leaves it under
  // a name that the next run clears.
  auto pattern = (paths_.stateDirectory / (stagingPrefix(bundle.info.identifier) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return failed(pattern + ": " + std::strerror(errno));
  const fs::path staging = pattern;
  std::error_code error;
  // Whatever fails from here on, the staged copy goes with it.
  const auto abandon = [&] { fs::remove_all(staging, error); };
  fs::permissions(staging, fs::perms(0755), error);
  told(InstallStep::staged, staging);
  const std::string executable = ActivationPaths::serviceExecutable;
  const std::string sig = TrustedInstallation::signatureSuffix;
  const struct {
    std::string name;
    const halcyra::Bytes& bytes;
    mode_t mode;
    InstallStep step;
  } files[] = {
      {executable, bundle.executable.bytes, 0755, InstallStep::wroteExecutable},
      {executable + sig, bundle.executable.signatureRecord, 0644, InstallStep::wroteExecutableSignature},
      {"Info.json", bundle.infoFile.bytes, 0644, InstallStep::wroteInfo},
      {"Info.json" + sig, bundle.infoFile.signatureRecord, 0644, InstallStep::wroteInfoSignature},
  };
  for (const auto& file : files) {
    if (!writeNewFile(staging / file.name, file.bytes, file.mode)) {
      const std::string why = std::strerror(errno);
      abandon();
      return failed((staging / file.name).string() + ": cannot be written: " + why);
    }
    told(file.step, staging);
  }
  if (!syncFile(staging)) {
    abandon();
    return failed(staging.string() + ": cannot be synced");
  }
  told(InstallStep::synced, staging);
  try {
    requireCopyOf(bundle, staging);
  } catch (const UntrustedFile& refusal) {
    abandon();
    return Refusal{codeSignatureInvalid, std::string("the installed copy: ") + refusal.what()};
  }
  told(InstallStep::checked, staging);
  auto swapped = swap(staging, target);
  if (auto* refused = std::get_if<Refusal>(&swapped)) {
    abandon();
    return std::move(*refused);
  }
  const auto displaced = std::get<std::optional<fs::path>>(swapped);
  syncFile(paths_.stateDirectory);
  told(InstallStep::swapped, staging);
  const nlohmann::json state = {
      {"identifier", bundle.info.identifier}, {"version", bundle.info.version}, {"enabled", true}};
  auto stateDirectory = SystemDirectory::open(paths_.stateDirectory, false);
  if (const auto* refused = std::get_if<std::string>(&stateDirectory)) return failed(*refused);
  const bool recorded = std::get<SystemDirectory>(stateDirectory)
                            .replace(paths_.stateFile(bundle.info.identifier).filename().string(), state.dump() + "\n", 0644);
  if (displaced) {
    // The old copy lies under its staging name now, and so does the service that runs it.
    if (const auto run = existingRunDirectory(paths_.runDirectory); std::holds_alternative<SystemDirectory>(run)) {
      stopPrevious(std::get<SystemDirectory>(run), *displaced / executable);
    }
    fs::remove_all(*displaced, error);
  }
  if (!recorded) return failed(paths_.stateFile(bundle.info.identifier).string() + ": cannot be written");
  told(InstallStep::recorded, staging);
  return std::nullopt;
}

std::variant<std::optional<fs::path>, ActivationHelper::Refusal> ActivationHelper::swap(const fs::path& staging,
                                                                                     const fs::path& target) {
  const auto failed = [&](const std::string& why) {
    return Refusal{1, "cannot install the service: " + staging.string() + ": cannot be moved into place: " + why};
  };
  std::error_code error;
  if (!fs::exists(fs::symlink_status(target, error))) {
    if (::rename(staging.c_str(), target.c_str()) != 0) return failed(std::strerror(errno));
    return std::optional<fs::path>();
  }
  // One exchange puts the copy in place: the path never names nothing, and when it fails
  // the installed copy and the service that runs it stay as they were.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return std::optional<fs::path>(staging);
  }
  if (!exchangeUnsupported(errno)) return failed(std::strerror(errno));
  // A file system that cannot exchange (NFS, older OpenZFS): the old copy moves aside
  // first and comes back if the new one cannot take its place. A crash in between leaves
  // it aside, whole, and the next run puts it back.
  const auto retired = fs::path(staging.string() + ".old");
  if (::rename(target.c_str(), retired.c_str()) != 0) return failed(std::strerror(errno));
  told(InstallStep::retired, staging);
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::rename(retired.c_str(), target.c_str());
    return failed(why);
  }
  return std::optional<fs::path>(retired);
}

bool startServiceDirectly(const fs::path& executable, const fs::path& socket) {
  auto opened = SystemDirectory::open(socket.parent_path(), true);
  const auto* run = std::get_if<SystemDirectory>(&opened);
  if (!run) return false;
  stopPrevious(*run, executable);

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
  return run->replace(pidFileName, std::to_string(service) + "\n", 0644);
}

// Type=notify: the restart fails when the service ends before it serves its socket.
bool restartServiceUnit(const fs::path&, const fs::path&) { return systemctl({"restart", serviceUnit}) == 0; }

std::optional<LoadedUnit> loadedServiceUnit() {
  std::string shown;
  if (systemctl({"show", "--property=FragmentPath,NeedDaemonReload", serviceUnit}, &shown) != 0) return std::nullopt;
  LoadedUnit unit;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("FragmentPath=")) unit.path = line.substr(std::strlen("FragmentPath="));
    if (line == "NeedDaemonReload=yes") unit.reloadNeeded = true;
  }
  if (!unit.path.empty()) {
    std::ifstream file(unit.path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    if (file) unit.text = text.str();
  }
  return unit;
}

std::optional<std::string> unitOfAnotherBuild(const std::string& bundleUnit, const fs::path& bundle,
                                              const std::optional<LoadedUnit>& loaded) {
  const auto ours = (bundle / ActivationPaths::serviceUnit).string();
  if (!loaded) return std::string(serviceUnit) + ": systemd does not tell which unit it runs; " + ours + " is not checked";
  if (loaded->path.empty() || !loaded->text) {
    return std::string(serviceUnit) + ": systemd has no unit file of it loaded; install " + ours;
  }
  // The file's text is what systemd runs only once it has loaded it.
  if (loaded->reloadNeeded) {
    return loaded->path.string() + ": changed since systemd loaded it; run systemctl daemon-reload";
  }
  if (*loaded->text != bundleUnit) {
    return loaded->path.string() + ": the unit systemd runs the tunnel service under is of another build than " +
           ours + "; install this build's unit and run systemctl daemon-reload";
  }
  return std::nullopt;
}

std::string serviceUnitState() {
  std::string shown;
  if (systemctl({"show", "--property=ActiveState,SubState,Result,ExecMainStatus", serviceUnit}, &shown) != 0) {
    return std::string(serviceUnit) + ": systemd does not tell its state";
  }
  std::string state = serviceUnit + std::string(":");
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) state += " " + line;
  }
  return state;
}

}  // namespace tovel::provider
