/*
 * Reduces an error to a domain and a code for a report, putting "other" in place of a domain that
 * is not on the fixed list. Errors enter through the two from overloads: an exception pointer is
 * rethrown to recover its object, then handed to the exception overload, which asks an Error for
 * its domain and code. Nested errors go through that same overload, and JSON input goes through
 * reduced as well, so a change to the list also changes how stored text reads back.
 */
#include "TovelCore/Foundation/ConnectionErrorCode.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/JsonReader.h"

namespace tovel {
namespace {

constexpr std::size_t chainLimit = 3;

constexpr std::array<std::string_view, 16> platformDomains = {
    "NEVPNErrorDomain",
    "NEVPNConnectionErrorDomain",
    "NEProviderErrorDomain",
    "NETunnelProviderErrorDomain",
    "NEVPNConnectionErrorDomainPlugin",
    "NEAgentErrorDomain",
    "NEConfigurationErrorDomain",
    "OSSystemExtensionErrorDomain",
    "NSOSStatusErrorDomain",
    "NSPOSIXErrorDomain",
    "NSCocoaErrorDomain",
    "NSMachErrorDomain",
    "NSURLErrorDomain",
    "kCFErrorDomainCFNetwork",
    "TovelCore.TovelError",
    "TovelMac.KeychainFailure",
};

// The application's own domains: the prefix followed by one of these.
constexpr std::array<std::string_view, 3> ownDomainSuffixes = {".keychain", ".engine", ".handoff"};

// The remainder after the prefix must equal a suffix in full, dot included: after
// "com.halcyra.tovel", ".handoff" passes, while ".handoff2" and an empty remainder do not.
bool isOwnDomain(std::string_view domain) {
  if (!domain.starts_with(applicationIdentifierPrefix)) return false;
  const auto suffix = domain.substr(applicationIdentifierPrefix.size());
  for (auto own : ownDomainSuffixes) {
    if (suffix == own) return true;
  }
  return false;
}

bool isKeptDomain(std::string_view domain) {
  for (auto listed : platformDomains) {
    if (domain == listed) return true;
  }
  return isOwnDomain(domain);
}

// Replaces the domain but never the code, so ("com.example.failure", 42) becomes ("other", 42).
ConnectionErrorCode reduced(std::string domain, std::int64_t code) {
  if (!isKeptDomain(domain)) domain = ConnectionErrorCode::otherDomain;
  return {std::move(domain), code};
}

}  // namespace

ConnectionErrorCode ConnectionErrorCode::from(const std::exception& error) {
  // The cast looks at the dynamic type, so an Error passed as a plain std::exception still yields
  // its own domain and code.
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return reduced(ours->domain(), ours->code());
  return {otherDomain, 1};
}

ConnectionErrorCode ConnectionErrorCode::from(std::exception_ptr error) {
  try {
    // Rethrowing a null pointer is undefined behaviour, so null skips the throw and falls through
    // to the final return, as does a thrown object that is not a std::exception.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return from(e);
  } catch (...) {
  }
  return {otherDomain, 1};
}

std::vector<ConnectionErrorCode> ConnectionErrorCode::underlyingChain(const std::exception& error) {
  std::vector<ConnectionErrorCode> chain;
  const auto* ours = dynamic_cast<const Error*>(&error);
  // An exception outside the Error hierarchy has no underlying() to follow, so its chain is empty.
  if (ours == nullptr) return chain;
  // Keep each link alive while walking: a link may be the only owner of the next.
  for (auto next = ours->underlying(); next && chain.size() < chainLimit; next = next->underlying()) {
    chain.push_back(from(*next));
  }
  return chain;
}

nlohmann::json ConnectionErrorCode::toJson() const { return {{"domain", domain}, {"code", code}}; }

ConnectionErrorCode ConnectionErrorCode::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  auto domain = reader.requiredString("domain");
  const auto code = reader.requiredInt64("code");
  // A domain read from text is reduced like a live one, so a stored foreign domain comes back as
  // "other".
  return reduced(std::move(domain), code);
}

std::ostream& operator<<(std::ostream& out, const ConnectionErrorCode& code) {
  return out << '(' << code.domain << ", " << code.code << ')';
}

}  // namespace tovel
