/*
 * Makes a uniquely named 0755 directory under /run for one test object and deletes it with that
 * object, after first clearing out directories whose owning test process has died.
 */
#include "TovelMac/SystemTunnelClient/BuildTrust/testing/TrustedTestDirectory.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "TovelCore/testing/TestWorld.h"

namespace tovel::testing {

namespace {

constexpr const char* trustedParent = "/run";

// What killed test processes left here: it lies outside the worlds' usual place, so
// the start-up sweep of test programs does not see it.
void sweepDeadOwners() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(trustedParent, ignored)) {
    // A name that yields no owner is left alone, as is one whose owner still runs, so tests can
    // run side by side.
    const auto owner = testsupport::worldOwnerOf(entry.path().filename());
    if (owner && !testsupport::worldOwnerAlive(*owner)) std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

TrustedTestDirectory::TrustedTestDirectory(std::string_view purpose) {
  sweepDeadOwners();
  std::string pattern = std::string(trustedParent) + "/" + testsupport::testWorldPrefix() + "-trusted-" +
                        std::string(purpose) + "-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
  // in NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a directory in " + std::string(trustedParent));
  }
  path_ = name.data();
  // mkdtemp creates the directory as 0700. If this fails the destructor will not run, so the
  // directory is removed here, with errno saved before rmdir can overwrite it.
  if (::chmod(path_.c_str(), 0755) != 0) {
    const int error = errno;
    ::rmdir(path_.c_str());
    throw std::system_error(error, std::generic_category(), "cannot open up " + path_.string());
  }
}

TrustedTestDirectory::~TrustedTestDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tovel::testing
