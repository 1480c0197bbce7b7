/*
 * Finds a name for this computer: a non-empty PRETTY_HOSTNAME from the given machine-info file,
 * else the system's host name, else nothing. The file's text is searched line by line, and the
 * value found is unquoted much as a shell would.
 */
#include "TovelMac/RemoteEnrollmentSession/ComputerName.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

namespace tovel {
namespace {

constexpr std::size_t maximumMachineInfoSize = 65536;

std::string unquoted(std::string_view value) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Single quotes keep backslashes, so 'a\b' stays a\b. Elsewhere a backslash gives the next
    // character as it is, so "a\"b" becomes a"b; one at the very end is kept.
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out.push_back(c);
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      out.push_back(value[++i]);
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        out.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> environmentFileValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // The size test keeps line[key.size()] in range, and requiring '=' right there rejects longer
    // keys that begin with this one.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      // The last assignment wins, as when the file is sourced.
      found = unquoted(line.substr(key.size() + 1));
    }
  }
  return found;
}

std::optional<std::string> computerName(const std::filesystem::path& machineInfo) {
  std::ifstream in(machineInfo, std::ios::binary);
  if (in) {
    std::string text;
    text.resize(maximumMachineInfoSize);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (auto pretty = environmentFileValue(text, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return pretty;
  }
  // Zeroed, with the last byte withheld from gethostname, so the name ends in a NUL even if it was
  // cut short.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
  return std::nullopt;
}

}  // namespace tovel
