/*
 * Creates and removes the temporary directories of tests and locates the source tree.
 */
#include "host/testing/TempDir.h"

#include <cstdlib>

#include "TovelCore/testing/TestWorld.h"

namespace engine::testing {

TempDir::TempDir() : path_(tovel::testsupport::makeTestWorldTemporaryDirectory("halcyra-test").string()) {}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string sourceDir() {
  const char* dir = std::getenv("TOVEL_SOURCE_DIR");
  return dir != nullptr ? dir : TOVEL_SOURCE_DIR_DEFAULT;
}

}  // namespace engine::testing
