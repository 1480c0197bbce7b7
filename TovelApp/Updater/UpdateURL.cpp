#include "TovelApp/Updater/UpdateURL.h"

#include <cctype>

namespace tovel {
namespace {

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The characters a URL may hold as written: unreserved, reserved and "%".
bool isURLCharacter(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool hasValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isURLCharacter(text[i])) return false;
    if (text[i] == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

bool isSchemeText(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<unsigned> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

bool splitAuthority(std::string_view authority, UpdateURLParts& parts) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userInfo.find(':');
    parts.user = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = std::string(userInfo.substr(colon + 1));
  }
  std::size_t hostEnd = 0;
  if (!authority.empty() && authority.front() == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = std::min(authority.find(':'), authority.size());
  }
  if (hostEnd > 0) parts.host = std::string(authority.substr(0, hostEnd));
  const auto rest = authority.substr(hostEnd);
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  parts.port = portNumber(rest.substr(1));
  return parts.port.has_value();
}

bool isReleaseArchiveName(std::string_view name) {
  constexpr std::string_view prefix = "Halcyra-Tovel-";
  constexpr std::string_view suffix = ".zip";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  for (char c : name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<UpdateURLParts> splitUpdateURL(std::string_view text) {
  if (!hasValidEscapes(text)) return std::nullopt;
  UpdateURLParts parts;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !isSchemeText(text.substr(0, colon))) return std::nullopt;
  parts.scheme = std::string(text.substr(0, colon));
  text.remove_prefix(colon + 1);
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto authorityEnd = std::min(text.find('/'), text.size());
    if (!splitAuthority(text.substr(0, authorityEnd), parts)) return std::nullopt;
    text.remove_prefix(authorityEnd);
  }
  parts.path = std::string(text);
  return parts;
}

bool isTrustedUpdateURL(std::string_view url, bool feed, std::string_view updateHost) {
  const auto parts = splitUpdateURL(url);
  if (!parts) return false;
  if (parts->scheme != "https") return false;
  if (!parts->host || *parts->host != updateHost) return false;
  if (parts->port && *parts->port != 443) return false;
  if (parts->user || parts->password || parts->query || parts->fragment) return false;
  if (feed) return parts->path == updateFeedPath;
  const std::string_view path = parts->path;
  return path.starts_with(updateReleasesPath) && isReleaseArchiveName(path.substr(updateReleasesPath.size()));
}

}  // namespace tovel
