#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tovel::testsupport {

// Small file tools for tests that look at what a store left on disk.

std::string readFileText(const std::filesystem::path& path);
// Creates or replaces the file and gives it exactly this mode, whatever the umask.
void writeFileText(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);
// The names directly inside the directory.
std::set<std::string> directoryEntries(const std::filesystem::path& directory);
// The permission bits only.
mode_t permissionsOf(const std::filesystem::path& path);

}  // namespace tovel::testsupport
