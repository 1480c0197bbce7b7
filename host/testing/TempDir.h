#pragma once

#include <string>

namespace engine::testing {

// A private directory (mode 0700) in the test process's world, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Where the project's sources are (tests find their Python fixtures there).
std::string sourceDir();

}  // namespace engine::testing
