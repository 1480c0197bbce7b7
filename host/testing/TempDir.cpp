#include "host/testing/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace engine::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halcyra-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string sourceDir() {
  const char* dir = std::getenv("TOVEL_SOURCE_DIR");
  return dir != nullptr ? dir : TOVEL_SOURCE_DIR_DEFAULT;
}

}  // namespace engine::testing
