/*
 * Decides whether an executable is a root-owned install that verifies with a vendor key, and hands
 * the verified bytes to callers that need them. isSignedBuild tests the identifier prefix first;
 * isTrusted then resolves links and turns an UntrustedFile thrown by readTrusted into false.
 * readTrusted walks the directories, reads the file and its signature with owner and mode checks
 * on both, and verifies last. A refusal carries a kind: missing, location for how a file lies on
 * disk, or signature for its size, record or verification.
 */
#include "TovelMac/SystemTunnelClient/BuildTrust/TrustedInstallation.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ApplicationIdentifier.h"
#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelMac/Bundle/BuildInfo.h"
#include "common/Base64.h"
#include "common/Ed25519.h"
#include "common/FileDescriptor.h"

namespace tovel {
namespace {

constexpr std::size_t largestSignatureFile = 4096;

[[noreturn]] void refuse(UntrustedFile::Kind kind, const std::filesystem::path& path, const std::string& why) {
  throw UntrustedFile(kind, path.string() + ": " + why);
}

// The mask 022 picks the write bits of group and others: 0755 leaves 0 and passes, while 0775
// leaves 020 and is refused.
void requireRootOwned(const struct stat& status, const std::filesystem::path& path) {
  if (status.st_uid != 0) refuse(UntrustedFile::Kind::location, path, "not owned by root");
  if ((status.st_mode & 022) != 0) refuse(UntrustedFile::Kind::location, path, "writable by group or others");
}

// Reads a regular file opened without following a link, no larger than the limit.
halcyra::Bytes readBounded(const std::filesystem::path& path, std::size_t limit, struct stat& opened) {
  // O_NOFOLLOW makes a link as the last component fail with ELOOP, which is reported apart below.
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses.
  halcyra::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) refuse(UntrustedFile::Kind::missing, path, "missing");
    if (errno == ELOOP) refuse(UntrustedFile::Kind::location, path, "a symbolic link");
    refuse(UntrustedFile::Kind::location, path, std::string("cannot be opened: ") + std::strerror(errno));
  }
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    refuse(UntrustedFile::Kind::location, path, "not a regular file");
  }
  const auto tooLarge = [&] { refuse(UntrustedFile::Kind::signature, path, "larger than a signed file may be"); };
  // Checked before the reserve, so that an oversized file costs no memory.
  if (static_cast<std::uint64_t>(opened.st_size) > limit) tooLarge();
  halcyra::Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(opened.st_size));
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const auto got = halcyra::retryOnInterrupt([&] { return ::read(file.get(), buffer.data(), buffer.size()); });
    if (got < 0) refuse(UntrustedFile::Kind::location, path, std::string("cannot be read: ") + std::strerror(errno));
    if (got == 0) break;
    // The size from fstat is only a first test, since a file can grow while it is read. The sum is
    // tested before the append, so bytes never exceeds the limit; exactly the limit is accepted.
    if (bytes.size() + static_cast<std::size_t>(got) > limit) tooLarge();
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
  }
  return bytes;
}

// Each directory up to "/" as it stands, so a link on the way is refused too.
void requireTrustedAncestors(const std::filesystem::path& file) {
  if (!file.is_absolute()) refuse(UntrustedFile::Kind::location, file, "not an absolute path");
  // For /a/b/file this examines /a/b, then /a, then "/", and returns after the root itself has
  // passed. An absolute path is required above because the walk ends at the root.
  for (auto directory = file.parent_path();; directory = directory.parent_path()) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) {
      refuse(UntrustedFile::Kind::location, directory, "cannot be examined");
    }
    if (S_ISLNK(status.st_mode)) refuse(UntrustedFile::Kind::location, directory, "a symbolic link");
    if (!S_ISDIR(status.st_mode)) refuse(UntrustedFile::Kind::location, directory, "not a directory");
    requireRootOwned(status, directory);
    if (directory == directory.root_path()) return;
  }
}

std::optional<std::filesystem::path> resolved(const std::filesystem::path& file) {
  std::error_code error;
  auto path = std::filesystem::canonical(file, error);
  if (error) return std::nullopt;
  return path;
}

void requireSignature(const halcyra::Bytes& bytes, const halcyra::Bytes& record, const std::filesystem::path& path,
                      const VendorKey& key) {
  // Every defect in the record's form ends in this one refusal. refuse throws, so the code after a
  // call to malformed may rely on the condition it tested.
  const auto malformed = [&] {
    refuse(UntrustedFile::Kind::signature, path,
           "not one JSON object with a key id and a base64 signature of 64 bytes");
  };
  nlohmann::json json;
  try {
    json = parseJson(halcyra::ByteSpan(record));
  } catch (const DecodingError&) {
    malformed();
  }
  if (!json.is_object()) malformed();
  const auto keyID = json.find("keyID");
  const auto signature = json.find("signature");
  // The key id has to be non-empty text; the key that verifies is the one the caller passed in.
  if (keyID == json.end() || !keyID->is_string() || keyID->get<std::string>().empty()) malformed();
  if (signature == json.end() || !signature->is_string()) malformed();
  const auto signatureBytes = halcyra::base64Decode(signature->get<std::string>());
  if (!signatureBytes || signatureBytes->size() != 64) malformed();
  if (!halcyra::ed25519::verify(key.publicKey, bytes, *signatureBytes)) {
    refuse(UntrustedFile::Kind::signature, path, "its signature does not verify with the vendor key");
  }
}

}  // namespace

const VendorKey& VendorKey::builtIn() {
  // Built on the first call and shared afterwards. Text that does not decode as base64 leaves an
  // empty public key instead of throwing here.
  static const VendorKey key{TOVEL_VENDOR_KEY_ID, halcyra::base64Decode(TOVEL_VENDOR_PUBLIC_KEY).value_or(halcyra::Bytes{})};
  return key;
}

bool TrustedInstallation::isTrusted(const std::filesystem::path& file, const VendorKey& key) {
  // readTrusted refuses links, so they are resolved first and the real path is what gets judged. A
  // path that cannot be resolved, such as one that does not exist, counts as untrusted.
  const auto path = resolved(file);
  if (!path) return false;
  try {
    readTrusted(*path, key);
    return true;
  } catch (const UntrustedFile&) {
    return false;
  }
}

SignedFile TrustedInstallation::readTrusted(const std::filesystem::path& file, const VendorKey& key) {
  requireTrustedAncestors(file);
  // The bytes verified are the bytes of the file whose owner and mode were checked.
  struct stat status {};
  SignedFile signedFile;
  // The same status is filled again by the second read, so each owner check must directly follow
  // its own readBounded.
  signedFile.bytes = readBounded(file, largestSignedFile, status);
  requireRootOwned(status, file);
  const std::filesystem::path signaturePath = file.string() + signatureSuffix;
  // Whoever may write the signature could pair it with other bytes later.
  signedFile.signatureRecord = readBounded(signaturePath, largestSignatureFile, status);
  requireRootOwned(status, signaturePath);
  requireSignature(signedFile.bytes, signedFile.signatureRecord, signaturePath, key);
  return signedFile;
}

bool isSignedBuild(const std::optional<std::string>& bundleIdentifier, const std::filesystem::path& executable,
                   const VendorKey& key) {
  // An absent identifier or a wrong prefix answers without touching the disk.
  if (!bundleIdentifier || !bundleIdentifier->starts_with(applicationIdentifierPrefix)) return false;
  return TrustedInstallation::isTrusted(executable, key);
}

bool isSignedBuild() { return isSignedBuild(buildInfo().identifier, "/proc/self/exe", VendorKey::builtIn()); }

}  // namespace tovel
