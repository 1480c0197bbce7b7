#pragma once

#include <filesystem>
#include <string_view>

namespace tovel::testing {

// A fresh directory for installations made by tests, which the trusted-installation
// test accepts wherever the checkout lies: root-owned and 0755, under /run (root's and
// writable by nobody else, unlike /tmp), named after this process's test world, removed
// with the object; what killed test processes left there goes first. Needs root.
class TrustedTestDirectory {
 public:
  explicit TrustedTestDirectory(std::string_view purpose);
  ~TrustedTestDirectory();
  TrustedTestDirectory(const TrustedTestDirectory&) = delete;
  TrustedTestDirectory& operator=(const TrustedTestDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovel::testing
