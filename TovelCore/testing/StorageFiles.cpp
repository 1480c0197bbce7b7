/*
 * Reads and writes whole files as raw bytes and reports names and modes from the file system,
 * throwing when a file cannot be opened, written or examined.
 */
#include "TovelCore/testing/StorageFiles.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace tovel::testsupport {

std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileText(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // The block above has closed the stream by now, so the text is flushed before the mode changes,
  // and even a read-only mode cannot hinder the write.
  if (::chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
}

std::set<std::string> directoryEntries(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t permissionsOf(const std::filesystem::path& path) {
  struct stat status {};
  // lstat does not follow a symbolic link, so a link reports its own bits.
  if (::lstat(path.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), "lstat");
  // Drops the file type: a regular file's 0100600 becomes 0600.
  return status.st_mode & 07777;
}

}  // namespace tovel::testsupport
