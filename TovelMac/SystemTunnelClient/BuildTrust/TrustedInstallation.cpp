#include "TovelMac/SystemTunnelClient/BuildTrust/TrustedInstallation.h"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelMac/Bundle/BuildInfo.h"
#include "common/Base64.h"
#include "common/Ed25519.h"
#include "common/FileDescriptor.h"

namespace tovel {
namespace {

constexpr std::size_t largestSignatureFile = 4096;

bool trustedEntry(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & 022) == 0; }

// Reads a regular file opened without following a link; none when it is not one or is
// larger than the limit.
std::optional<halcyra::Bytes> readBounded(const std::filesystem::path& path, std::size_t limit,
                                          struct stat* status = nullptr) {
  halcyra::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(opened.st_size) > limit) return std::nullopt;
  if (status) *status = opened;
  halcyra::Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(opened.st_size));
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const auto got = halcyra::retryOnInterrupt([&] { return ::read(file.get(), buffer.data(), buffer.size()); });
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
  }
  return bytes;
}

bool ancestorsTrusted(const std::filesystem::path& file) {
  for (auto directory = file.parent_path();; directory = directory.parent_path()) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !trustedEntry(status)) return false;
    if (directory == directory.root_path()) return true;
  }
}

std::optional<std::filesystem::path> resolved(const std::filesystem::path& file) {
  std::error_code error;
  auto path = std::filesystem::canonical(file, error);
  if (error) return std::nullopt;
  return path;
}

bool verifies(const halcyra::Bytes& bytes, const std::filesystem::path& file, const VendorKey& key) {
  const auto record = readBounded(file.string() + TrustedInstallation::signatureSuffix, largestSignatureFile);
  if (!record) return false;
  const auto json = nlohmann::json::parse(record->begin(), record->end(), nullptr, false);
  if (!json.is_object()) return false;
  const auto keyID = json.find("keyID");
  const auto signature = json.find("signature");
  if (keyID == json.end() || !keyID->is_string() || keyID->get<std::string>().empty()) return false;
  if (signature == json.end() || !signature->is_string()) return false;
  const auto signatureBytes = halcyra::base64Decode(signature->get<std::string>());
  return signatureBytes && halcyra::ed25519::verify(key.publicKey, bytes, *signatureBytes);
}

}  // namespace

const VendorKey& VendorKey::builtIn() {
  static const VendorKey key{TOVEL_VENDOR_KEY_ID, halcyra::base64Decode(TOVEL_VENDOR_PUBLIC_KEY).value_or(halcyra::Bytes{})};
  return key;
}

bool TrustedInstallation::onTrustedPath(const std::filesystem::path& file) {
  const auto path = resolved(file);
  if (!path) return false;
  struct stat status {};
  return ::lstat(path->c_str(), &status) == 0 && S_ISREG(status.st_mode) && trustedEntry(status) &&
         ancestorsTrusted(*path);
}

bool TrustedInstallation::signatureVerifies(const std::filesystem::path& file, const VendorKey& key) {
  const auto path = resolved(file);
  if (!path) return false;
  const auto bytes = readBounded(*path, largestSignedFile);
  return bytes && verifies(*bytes, *path, key);
}

bool TrustedInstallation::isTrusted(const std::filesystem::path& file, const VendorKey& key) {
  const auto path = resolved(file);
  if (!path || !ancestorsTrusted(*path)) return false;
  // The bytes verified are the bytes of the file whose owner and mode were checked.
  struct stat status {};
  const auto bytes = readBounded(*path, largestSignedFile, &status);
  return bytes && trustedEntry(status) && verifies(*bytes, *path, key);
}

bool isSignedBuild(const std::optional<std::string>& bundleIdentifier, const std::filesystem::path& executable,
                   const VendorKey& key) {
  if (!bundleIdentifier || !bundleIdentifier->starts_with(applicationIdentifierPrefix)) return false;
  return TrustedInstallation::isTrusted(executable, key);
}

bool isSignedBuild() { return isSignedBuild(buildInfo().identifier, "/proc/self/exe", VendorKey::builtIn()); }

}  // namespace tovel
