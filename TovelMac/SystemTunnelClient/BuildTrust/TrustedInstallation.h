#pragma once

#include <filesystem>
#include <optional>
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

// Whether a file is an installed, signed copy of ours. Every call checks again and
// changes nothing.
struct TrustedInstallation {
  // Detached signatures live beside the file they sign, as "<file>.sig": one JSON object
  // {"keyID": non-empty text, "signature": base64 of 64 bytes}.
  static constexpr const char* signatureSuffix = ".sig";
  static constexpr std::size_t largestSignedFile = std::size_t{512} << 20;

  // The file (symbolic links resolved) is a regular file owned by root without group or
  // other write permission, inside directories each owned by root without group or
  // other write permission, up to "/".
  static bool onTrustedPath(const std::filesystem::path& file);
  // The file's detached signature names a key id and verifies its bytes with the key.
  static bool signatureVerifies(const std::filesystem::path& file, const VendorKey& key);
  // Both, for the file as it was opened once.
  static bool isTrusted(const std::filesystem::path& file, const VendorKey& key);
};

// The signed-build test of the running application: its identifier begins with the
// application identifier prefix, and the executable is a trusted installation signed
// with the built-in vendor key. The parts are given for tests.
bool isSignedBuild(const std::optional<std::string>& bundleIdentifier, const std::filesystem::path& executable,
                   const VendorKey& key);
// For this process: the build's identifier, /proc/self/exe and the built-in key.
bool isSignedBuild();

}  // namespace tovel
