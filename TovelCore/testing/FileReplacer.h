#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tovel::testsupport {

// Replaces one file by rename, again and again on a thread of its own, taking each of
// the given texts in turn (written to a temporary file beside it, mode 0600), as
// another process saving that file would. Stops when it goes.
class FileReplacer {
 public:
  FileReplacer(std::filesystem::path file, std::vector<std::string> texts);
  FileReplacer(const FileReplacer&) = delete;
  FileReplacer& operator=(const FileReplacer&) = delete;
  ~FileReplacer();

  // Returns once the file has been replaced at least once.
  void awaitFirstReplacement() const;
  std::uint64_t replacements() const { return replacements_.load(); }

 private:
  void run();

  std::filesystem::path file_;
  std::vector<std::string> texts_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> replacements_{0};
  std::thread thread_;
};

}  // namespace tovel::testsupport
