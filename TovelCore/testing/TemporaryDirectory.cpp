/*
 * Creates the directory on construction and removes it recursively on destruction, ignoring errors
 * there so that the destructor does not throw.
 */
#include "TovelCore/testing/TemporaryDirectory.h"

#include "TovelCore/testing/TestWorld.h"

namespace tovel::testsupport {

TemporaryDirectory::TemporaryDirectory() : path_(makeTestWorldTemporaryDirectory("tovel-test")) {}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tovel::testsupport
