#include "TovelMac/SystemTunnelClient/Activation/ExtensionBundle.h"

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "common/FileDescriptor.h"

namespace tovel {
std::filesystem::path ExtensionBundle::extensionsDirectory(const std::filesystem::path& executable) {
  return executable.parent_path().parent_path() / "lib" / "halcyra-tovel" / "SystemExtensions";
}

std::filesystem::path ExtensionBundle::directory(const std::filesystem::path& executable, const std::string& identifier) {
  return extensionsDirectory(executable) / (identifier + ".systemextension");
}

std::optional<nlohmann::json> ExtensionBundle::readJsonObject(const std::filesystem::path& path) {
  halcyra::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string bytes(largestInfoFile + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    const auto got =
        halcyra::retryOnInterrupt([&] { return ::read(file.get(), bytes.data() + done, bytes.size() - done); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    if (done > largestInfoFile) return std::nullopt;
  }
  bytes.resize(done);
  return parseJsonObject(halcyra::toBytes(bytes));
}

std::optional<nlohmann::json> ExtensionBundle::parseJsonObject(halcyra::ByteSpan bytes) {
  if (bytes.size() > largestInfoFile) return std::nullopt;
  try {
    auto json = parseJson(bytes);
    if (!json.is_object()) return std::nullopt;
    return json;
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

std::optional<ExtensionBundle> ExtensionBundle::read(const std::filesystem::path& bundleDirectory) {
  const auto found = readJsonObject(bundleDirectory / "Info.json");
  if (!found) return std::nullopt;
  return fromJson(*found);
}

std::optional<ExtensionBundle> ExtensionBundle::parse(halcyra::ByteSpan infoBytes) {
  const auto found = parseJsonObject(infoBytes);
  if (!found) return std::nullopt;
  return fromJson(*found);
}

std::optional<ExtensionBundle> ExtensionBundle::fromJson(const nlohmann::json& json) {
  auto identifier = textMember(json, "CFBundleIdentifier");
  auto version = textMember(json, "CFBundleVersion");
  if (!identifier || !version) return std::nullopt;
  return ExtensionBundle{std::move(*identifier), std::move(*version)};
}

}  // namespace tovel
