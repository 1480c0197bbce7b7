#include "TovelTunnelProvider/SystemAccounts.h"

#include <cerrno>
#include <vector>

#include <grp.h>
#include <pwd.h>

namespace tovel::provider {
namespace {

// getpwnam_r or getgrnam_r, with a buffer grown until the entry fits; what `take` reads of
// the entry found, while the buffer its strings point into still lives.
template <typename Entry, typename Lookup, typename Take>
auto entryNamed(const std::string& name, Lookup lookup, Take take) -> std::optional<decltype(take(Entry{}))> {
  Entry entry{};
  Entry* found = nullptr;
  std::vector<char> buffer(16384);
  while (lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1 << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return std::nullopt;
  return take(*found);
}

}  // namespace

std::optional<SystemAccount> accountNamed(const std::string& name) {
  return entryNamed<passwd>(name, ::getpwnam_r, [](const passwd& entry) { return SystemAccount{entry.pw_uid, entry.pw_gid}; });
}

std::optional<gid_t> groupNamed(const std::string& nameOrNumber) {
  if (const auto found = entryNamed<group>(nameOrNumber, ::getgrnam_r, [](const group& entry) { return entry.gr_gid; })) {
    return found;
  }
  if (!nameOrNumber.empty() && nameOrNumber.find_first_not_of("0123456789") == std::string::npos &&
      nameOrNumber.size() < 10) {
    return static_cast<gid_t>(std::stoul(nameOrNumber));
  }
  return std::nullopt;
}

}  // namespace tovel::provider
