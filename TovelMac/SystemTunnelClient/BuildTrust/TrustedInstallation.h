#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/Bytes.h"

namespace tovel {

// The vendor's Ed25519 key that signs installed executables, and the name it signs
// under. Built in: a packager names the real one; otherwise the build makes a key of
// its own for test installs.
struct VendorKey {
  std::string keyID;
  halcyra::Bytes publicKey;  // 32 bytes

  static const VendorKey& builtIn();
};

// Why a file is not a trusted installation, in a sentence that names the file.
class UntrustedFile : public std::runtime_error {
 public:
  enum class Kind { missing, location, signature };
  UntrustedFile(Kind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A file and its detached signature as they were read, checked and verified once: the
// bytes to parse or copy, never the file again.
struct SignedFile {
  halcyra::Bytes bytes;
  halcyra::Bytes signatureRecord;
};

// Whether a file is an installed, signed copy of ours. Every call checks again and
// changes nothing.
struct TrustedInstallation {
  // Detached signatures live beside the file they sign, as "<file>.sig": one JSON object
  // {"keyID": non-empty text, "signature": base64 of 64 bytes}.
  static constexpr const char* signatureSuffix = ".sig";
  static constexpr std::size_t largestSignedFile = std::size_t{512} << 20;

  // The file (symbolic links resolved) is a regular file owned by root without group or
  // other write permission, inside directories each owned by root without group or
  // other write permission, up to "/"; so is its signature file, which names a key id
  // and verifies the file's bytes, as they were read once, with the key.
  static bool isTrusted(const std::filesystem::path& file, const VendorKey& key);
  // The same test on an absolute path taken as it stands: a symbolic link anywhere on
  // it is refused, and so is a signature file that is not root's or is writable by
  // group or others. Throws UntrustedFile.
  static SignedFile readTrusted(const std::filesystem::path& file, const VendorKey& key);
};

// The signed-build test of the running application: its identifier begins with the
// application identifier prefix, and the executable is a trusted installation signed
// with the built-in vendor key. The parts are given for tests.
bool isSignedBuild(const std::optional<std::string>& bundleIdentifier, const std::filesystem::path& executable,
                   const VendorKey& key);
// For this process: the build's identifier, /proc/self/exe and the built-in key.
bool isSignedBuild();

}  // namespace tovel
