#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// Everything a test process makes outside itself (network namespaces and their /etc
// files, temporary directories, key files, wireguard-go sockets) carries one per-process prefix,
// "tvw-<pid>-<start time>", so that what a killed process left behind can be told from
// what a live one still uses: the start time tells a reused pid from the owner.
namespace tovel::testsupport {

struct WorldOwner {
  pid_t pid = 0;
  unsigned long long startTime = 0;  // clock ticks after boot, as /proc/<pid>/stat has it
  bool operator==(const WorldOwner&) const = default;
};

// The owner named by a world's name ("tvw-<pid>-<start>", followed by nothing or by
// "-..."), or nothing when the name is not one of a world.
std::optional<WorldOwner> worldOwnerOf(const std::string& name);
// False only when the owner's pid is gone or now belongs to a later process.
bool worldOwnerAlive(const WorldOwner& owner);

// This process's prefix (recomputed after a fork).
std::string testWorldPrefix();

// This process's world directory under the temporary directory (mode 0755, so that
// services under test running as other users reach their sockets), created on first
// use and removed with everything in it when the process exits.
std::filesystem::path testWorldDirectory();
// Its subdirectory of mode 0700, for keys and other files only the test may read.
std::filesystem::path testWorldPrivateDirectory();
// A fresh directory of mode 0700 inside the private directory.
std::filesystem::path makeTestWorldTemporaryDirectory(const std::string& label);
// Writes `contents` to a file of mode 0600 named `name` in the private directory.
std::filesystem::path writeTestWorldSecretFile(const std::string& name, const std::string& contents);

// Notes that this world starts wireguard-go with interface `name`, whose socket
// (<socket directory>/<name>.sock) a killed process leaves behind.
void claimWireGuardInterface(const std::string& name);

// Where worlds live; the tests of the sweeper point these elsewhere.
struct TestWorldPlaces {
  std::filesystem::path temporary = std::filesystem::temp_directory_path();
  std::filesystem::path namespaces = "/var/run/netns";
  // The /etc files that programs see inside a namespace, a directory per namespace.
  std::filesystem::path namespaceFiles = "/etc/netns";
  std::filesystem::path wireguardSockets = "/var/run/wireguard";
};

// Removes the namespaces with their /etc files, directories and wireguard-go sockets of
// every world whose owner is gone; a live world is never touched. Returns how many
// worlds it removed.
int sweepDeadTestWorlds(const TestWorldPlaces& places = {});

}  // namespace tovel::testsupport
