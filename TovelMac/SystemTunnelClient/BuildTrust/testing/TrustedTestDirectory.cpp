#include "TovelMac/SystemTunnelClient/BuildTrust/testing/TrustedTestDirectory.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tovel::testing {

namespace {

constexpr const char* trustedParent = "/run";

}  // namespace

TrustedTestDirectory::TrustedTestDirectory(std::string_view purpose) {
  // The owner's pid in the name lets a later run find what a killed one left.
  std::string pattern = std::string(trustedParent) + "/halcyra-test-" + std::string(purpose) + "-" +
                        std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a directory in " + std::string(trustedParent));
  }
  path_ = name.data();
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
