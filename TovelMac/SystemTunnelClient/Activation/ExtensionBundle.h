#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Bytes.h"

namespace tovel {

// A copy of the tunnel service as a directory "<identifier>.systemextension" holding
// "Info.json" ({"CFBundleIdentifier": text, "CFBundleVersion": text}) and the service's
// executable. The application's copy lies in its installation: for an executable in
// <prefix>/bin, in <prefix>/lib/halcyra-tovel/SystemExtensions.
struct ExtensionBundle {
  std::string identifier;
  std::string version;

  static constexpr std::size_t largestInfoFile = 4096;

  static std::filesystem::path extensionsDirectory(const std::filesystem::path& executable);
  static std::filesystem::path directory(const std::filesystem::path& executable, const std::string& identifier);

  // Info.json read without following a link, at most 4096 bytes; none when it is
  // missing, not an object, or without the two texts.
  static std::optional<ExtensionBundle> read(const std::filesystem::path& bundleDirectory);
  // Info.json's bytes as read once (and verified) by the caller, judged the same way.
  static std::optional<ExtensionBundle> parse(halcyra::ByteSpan infoBytes);

  // A small JSON object file of the installation (the bundle's information, an installed
  // copy's state), read the same way and strictly (no NUL byte, nothing after the
  // value); none for anything else.
  static std::optional<nlohmann::json> readJsonObject(const std::filesystem::path& path);
  static std::optional<nlohmann::json> parseJsonObject(halcyra::ByteSpan bytes);

 private:
  static std::optional<ExtensionBundle> fromJson(const nlohmann::json& json);
};

}  // namespace tovel
