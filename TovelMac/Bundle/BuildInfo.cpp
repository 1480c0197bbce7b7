#include "TovelMac/Bundle/BuildInfo.h"

#include <string_view>

namespace tovel {
namespace {

// An empty build setting means the entry is absent from the bundle.
std::optional<std::string> entry(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

const BuildInfo& buildInfo() {
  static const BuildInfo info{
      entry(TOVEL_BUNDLE_IDENTIFIER), entry(TOVEL_BUILD_NUMBER), entry(TOVEL_UPDATE_FEED_URL),
      entry(TOVEL_UPDATE_PUBLIC_KEY), TOVEL_UPDATE_HOST,
  };
  return info;
}

}  // namespace tovel
