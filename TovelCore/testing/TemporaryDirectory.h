#pragma once

#include <filesystem>

namespace tovel::testsupport {

// A fresh private directory (mode 0700) in the test process's world, removed with
// everything in it when the test ends.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovel::testsupport
