#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "common/FileDescriptor.h"

namespace tovel::provider {

// One of the system's directories that the helper writes in (the service's run
// directory, the installed copies' state directory), opened once and checked: reached
// from "/" without following a symbolic link, a directory of root's that neither group
// nor others may write. Everything after is done relative to the opened directory and
// without following a link, so a link planted in it is never followed.
class SystemDirectory {
 public:
  // The opened directory, or the reason it is refused (naming the path). `create` makes
  // its last level, mode 0755, when it is missing.
  static std::variant<SystemDirectory, std::string> open(const std::filesystem::path& path, bool create);

  // A small regular file's text; none when it is missing or is not a regular file.
  std::optional<std::string> read(std::string_view name) const;
  // Replaces the file: a temporary name created exclusively with the final mode, the
  // text written and synced, renamed over the name, the directory synced. False when any
  // step fails; the old file then stays.
  bool replace(std::string_view name, std::string_view text, mode_t mode) const;

 private:
  explicit SystemDirectory(halcyra::FileDescriptor directory) : directory_(std::move(directory)) {}

  halcyra::FileDescriptor directory_;
};

}  // namespace tovel::provider
