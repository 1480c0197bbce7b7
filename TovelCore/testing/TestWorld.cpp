/*
 * Names, creates and clears away the files and namespaces a test process leaves on the machine. A
 * process's prefix joins its pid and its start time from /proc, and its directory is made on first
 * use and removed by an exit handler. The sweep reads prefixes back from directory listings, asks
 * /proc whether each owner still runs, and removes the worlds of those that do not. Both ways of
 * removal end in removeWorld. The state of the own world is shared by the whole process under one
 * mutex and is renewed when the pid changes.
 */
#include "TovelCore/testing/TestWorld.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tovel::testsupport {

namespace {

constexpr std::string_view worldMark = "tvw-";

// The whole text must be one number that fits the type: empty text, "3x" and an overflowing value
// all give nothing.
template <typename Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A failed lookup is kept apart from a missing process, because only the latter may lead to
// removal.
enum class StartTime { found, gone, unknown };

// The 22nd field of /proc/<pid>/stat; the second field (the command) may hold spaces
// and parentheses, so fields are counted from its closing parenthesis.
StartTime startTimeOf(pid_t pid, unsigned long long& startTime) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? StartTime::gone : StartTime::unknown;
  char buffer[1024];
  const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  // A process that ended between open and read.
  if (length < 0) return errno == ESRCH ? StartTime::gone : StartTime::unknown;
  const std::string text(buffer, static_cast<std::size_t>(length));
  // The last parenthesis is the one that counts: in "12 (a) b) S 1" the command is "a) b", and the
  // text after it starts with field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return StartTime::unknown;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 22) {
      const auto value = decimal<unsigned long long>(field);
      if (!value) return StartTime::unknown;
      startTime = *value;
      return StartTime::found;
    }
  }
  return StartTime::unknown;
}

std::string prefixOf(const WorldOwner& owner) {
  return std::string(worldMark) + std::to_string(owner.pid) + "-" + std::to_string(owner.startTime);
}

// A socket file no process listens on any more; one that still answers is kept.
bool staleSocket(const fs::path& path) {
  // lstat does not follow links, so a symbolic link to a socket is not taken for one.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the closing NUL, which the zeroed address supplies.
  if (path.native().size() >= sizeof address.sun_path) return false;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only a refused connection proves that nobody listens. Other errors, such as a denied
  // permission, count as still in use.
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// The claims lie inside the world's directory, so the sockets they name have to be dealt with
// before that directory goes. A place that cannot be opened is passed over as if it were empty.
void removeWorld(const TestWorldPlaces& places, const std::string& prefix) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(places.namespaces, ignored)) {
    const std::string name = entry.path().filename();
    // The added dash keeps "tvw-12-3" from matching "tvw-12-34-stc-0", which belongs to another
    // owner.
    if (name.rfind(prefix + "-", 0) != 0) continue;
    // What `ip netns delete` does; the file is a plain one when the owner's mounts were private.
    ::umount2(entry.path().c_str(), MNT_DETACH);
    ::unlink(entry.path().c_str());
  }
  for (const auto& entry : fs::directory_iterator(places.namespaceFiles, ignored)) {
    if (entry.path().filename().string().rfind(prefix + "-", 0) == 0) fs::remove_all(entry.path(), ignored);
  }
  const fs::path directory = places.temporary / prefix;
  for (const auto& claim : fs::directory_iterator(directory / "wireguard", ignored)) {
    const fs::path socket = places.wireguardSockets / (claim.path().filename().string() + ".sock");
    if (staleSocket(socket)) ::unlink(socket.c_str());
  }
  fs::remove_all(directory, ignored);
}

WorldOwner self() {
  WorldOwner owner{::getpid(), 0};
  startTimeOf(owner.pid, owner.startTime);
  return owner;
}

// This process's world, made on first use; a forked child makes its own.
struct OwnWorld {
  std::mutex mutex;
  // Zero is no process's own pid, so the first use always fills in the prefix.
  pid_t pid = 0;
  std::string prefix;
  bool made = false;
  // Not reset after a fork, since a child inherits the registered exit handlers and needs no
  // second one.
  bool removalRegistered = false;
};

OwnWorld& ownWorld() {
  static OwnWorld* world = new OwnWorld;  // never destroyed: the exit handler uses it
  return *world;
}

// With the mutex held.
void refreshForThisProcess(OwnWorld& world) {
  if (world.pid == ::getpid()) return;
  world.pid = ::getpid();
  world.prefix = prefixOf(self());
  // The directory made so far belongs to the parent; the child has to make its own under the new
  // prefix.
  world.made = false;
}

void removeOwnWorldAtExit() {
  OwnWorld& world = ownWorld();
  std::lock_guard lock(world.mutex);
  // A forked child that never used its own world still runs the inherited handler with the
  // parent's record. The pid check keeps it from deleting the parent's directory.
  if (world.pid != ::getpid() || !world.made) return;
  removeWorld({}, world.prefix);
  world.made = false;
}

void makeDirectory(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + path.string());
  }
  // The umask must not narrow it, and an existing one must not be wider.
  if (::chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
}

}  // namespace

std::optional<WorldOwner> worldOwnerOf(const std::string& name) {
  if (name.rfind(worldMark, 0) != 0) return std::nullopt;
  // For "tvw-12-34-stc-0" the rest is "12-34-stc-0", with dashes at 2 and 5, so the pid is "12"
  // and the start is the two characters from 3, "34".
  const std::string_view rest = std::string_view(name).substr(worldMark.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto afterStart = rest.find('-', dash + 1);
  const auto pid = decimal<pid_t>(rest.substr(0, dash));
  // Without a second dash afterStart is npos, and the count is still large enough for substr to
  // run to the end.
  const auto start = decimal<unsigned long long>(rest.substr(dash + 1, afterStart - (dash + 1)));
  if (!pid || !start || *pid <= 0) return std::nullopt;
  return WorldOwner{*pid, *start};
}

bool worldOwnerAlive(const WorldOwner& owner) {
  unsigned long long startTime = 0;
  switch (startTimeOf(owner.pid, startTime)) {
    case StartTime::gone: return false;
    case StartTime::found: return startTime == owner.startTime;
    // An owner that cannot be looked up counts as alive, so that the sweep leaves its world alone.
    case StartTime::unknown: return true;
  }
  return true;
}

std::string testWorldPrefix() {
  OwnWorld& world = ownWorld();
  std::lock_guard lock(world.mutex);
  refreshForThisProcess(world);
  return world.prefix;
}

fs::path testWorldDirectory() {
  OwnWorld& world = ownWorld();
  std::lock_guard lock(world.mutex);
  refreshForThisProcess(world);
  const fs::path directory = fs::temp_directory_path() / world.prefix;
  if (!world.made) {
    makeDirectory(directory, 0755);
    makeDirectory(directory / "private", 0700);
    // Set only once both directories exist. If either call throws, the next use tries again and
    // accepts what is already there.
    world.made = true;
    if (!world.removalRegistered) {
      std::atexit(removeOwnWorldAtExit);
      world.removalRegistered = true;
    }
  }
  return directory;
}

fs::path testWorldPrivateDirectory() { return testWorldDirectory() / "private"; }

fs::path makeTestWorldTemporaryDirectory(const std::string& label) {
  // mkdtemp replaces the six X's in place, so afterwards the pattern holds the real path.
  std::string pattern = (testWorldPrivateDirectory() / (label + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

fs::path writeTestWorldSecretFile(const std::string& name, const std::string& contents) {
  const fs::path path = testWorldPrivateDirectory() / name;
  // A second write under the same name replaces the contents, and O_NOFOLLOW makes the open fail
  // if the name is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  // A short write counts as a failure too.
  const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path.string());
  return path;
}

void claimWireGuardInterface(const std::string& name) {
  const fs::path claims = testWorldDirectory() / "wireguard";
  makeDirectory(claims, 0755);
  // The empty file's name is the whole record: removeWorld turns "wg1x0" into "wg1x0.sock".
  std::ofstream(claims / name).flush();
}

int sweepDeadTestWorlds(const TestWorldPlaces& places) {
  // Test programs start side by side and each sweeps: one sweep at a time, so that none
  // returns while another is still removing a world that both saw. Without the lock file
  // (made by another user, say) the sweep goes on alone.
  const int lock = ::open((places.temporary / ".tvw-sweep.lock").c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0) {
    // A signal may interrupt the wait, which is then taken up again; any other error lets the
    // sweep go on without the lock.
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // A world can show up in several places and under several names. The set holds its bare prefix
  // once, so "tvw-12-34" and "tvw-12-34-stc-0" count as one world.
  std::set<std::string> dead;
  for (const fs::path& place : {places.namespaces, places.namespaceFiles, places.temporary}) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(place, ignored)) {
      const auto owner = worldOwnerOf(entry.path().filename());
      if (owner && !worldOwnerAlive(*owner)) dead.insert(prefixOf(*owner));
    }
  }
  // Removal starts only after the listings are finished, so no directory changes while it is being
  // read for owners.
  for (const auto& prefix : dead) removeWorld(places, prefix);
  // Closing the descriptor lets the next waiting sweep in; the lock file itself stays.
  if (lock >= 0) ::close(lock);
  return static_cast<int>(dead.size());
}

}  // namespace tovel::testsupport
