#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovel {

// The name the person gave this computer: PRETTY_HOSTNAME of the machine-info file
// (as hostnamed keeps it), else the host name; none when both are empty.
std::optional<std::string> computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The value of one KEY=VALUE line of an environment-style file, with its shell quoting
// undone ('...', "..." with backslash escapes, or bare). None when the key is absent.
std::optional<std::string> environmentFileValue(std::string_view text, std::string_view key);

}  // namespace tovel
