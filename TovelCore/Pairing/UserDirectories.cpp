#include "TovelCore/Pairing/UserDirectories.h"

#include <cstdlib>

#include "TovelCore/Foundation/TovelError.h"

namespace tovel::userdirectories {

namespace {

std::filesystem::path baseDirectory(const char* variable, const std::filesystem::path& underHome) {
  const char* value = std::getenv(variable);
  // A relative value is to be ignored, as the base directory rules say.
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') throw TovelError(TovelError::storageUnavailable);
  return std::filesystem::path(home) / underHome;
}

}  // namespace

std::filesystem::path configHome() { return baseDirectory("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path dataHome() { return baseDirectory("XDG_DATA_HOME", std::filesystem::path(".local") / "share"); }

}  // namespace tovel::userdirectories
