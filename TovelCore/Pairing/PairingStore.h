#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "TovelCore/Pairing/PairingLedger.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/TrustedSite.h"
#include "common/FileDescriptor.h"
#include "common/Uuid.h"

namespace tovel {

// Keeps the pairing ledger in "pairings.json" inside one private directory and makes
// every change a locked read-modify-write: read, apply one ledger operation, validate,
// replace the file atomically. Threads of this process and other processes (or other
// stores on the same directory) are serialised by an in-process lock and an exclusive
// flock on "ledger.lock", held from before the read until the directory is synced.
// Refuses a directory or file that another user, a group or a symbolic link could have
// tampered with (unsafeStorage).
class PairingStore final {
 public:
  static constexpr std::string_view ledgerFileName = "pairings.json";
  static constexpr std::string_view lockFileName = "ledger.lock";
  static constexpr std::string_view temporaryPrefix = ".pairings-";
  static constexpr std::size_t maximumLedgerSize = 2'000'000;
  // Set to exactly "1", failed storage checks are printed to standard output.
  static constexpr const char* diagnosticsVariable = "HALCYRA_TOVEL_STORAGE_DIAGNOSTICS";

  // Creates the directory (and missing parents) with mode 0700 when nothing is there,
  // then checks it. A parent that cannot be created throws the platform error; the
  // directory itself storageUnavailable; a directory that fails the checks unsafeStorage.
  explicit PairingStore(const std::filesystem::path& directory);

  PairingStore(const PairingStore&) = delete;
  PairingStore& operator=(const PairingStore&) = delete;

  // The storage root with "." and ".." resolved.
  const std::filesystem::path& directory() const { return directory_; }

  // A missing ledger file is the empty ledger. Never writes the ledger (it may create
  // the lock file).
  PairingLedger load();

  // Each runs the ledger operation of the same name on a freshly read ledger and saves
  // the result. On any failure the file is left as it was.
  void register_(const ShopRegistration& registration);
  void replaceBootstrap(const ShopBootstrapEnvelope& envelope, const halcyra::Uuid& siteID);
  void forget(const halcyra::Uuid& siteID);
  void acceptInvitation(const SignedDocument& document, const TrustedSite& trust, const halcyra::Uuid& deviceID,
                        const PublicKey& devicePublicKey, std::int64_t now,
                        const std::optional<halcyra::Uuid>& memberID);
  void applyDecision(const SignedDocument& document, const halcyra::Uuid& siteID, std::int64_t now);

 private:
  halcyra::FileDescriptor checkDirectory() const;
  void withLock(const std::function<void(int directory)>& body);
  void change(const std::function<void(PairingLedger&)>& operation);

  static void checkFile(int descriptor);
  static PairingLedger readLedger(int directory);
  static void writeLedger(const PairingLedger& ledger, int directory);
  static void storageDiagnostic(std::string_view message);

  std::filesystem::path directory_;
  std::mutex mutex_;
};

}  // namespace tovel
