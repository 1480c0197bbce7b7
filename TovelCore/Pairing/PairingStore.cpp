/*
 * Stores a ledger as one JSON file and runs each load or change under two nested locks, one for
 * threads and one for processes. The constructor normalises the path and creates the directory if
 * needed; every later operation opens and checks that directory again, takes the locks and works
 * relative to the resulting descriptor. A change reads the current file, lets the ledger modify
 * itself in memory and then replaces the file by renaming a temporary one. A throw before the
 * rename leaves the stored ledger untouched.
 */
#include "TovelCore/Pairing/PairingStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Pairing/PrivateFiles.h"

namespace tovel {
namespace {

using halcyra::FileDescriptor;
using halcyra::retryOnInterrupt;
using privatefiles::openAt;
namespace files = privatefiles;

// The counter starts at 0 and is compared after a failed create, so the lock file gets at most
// eight rounds of open and create.
constexpr int lockOpenRepeats = 7;

// Non-blocking like every first open of our files, so that a FIFO in place of the lock
// file cannot block while the in-process lock is held.
constexpr int lockFileFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Purely lexical, symbolic links are not resolved: "/data/x/../shop/" becomes "/data/shop/" and
// then "/data/shop". The trailing slash has to go because it would make lstat and O_NOFOLLOW
// follow a link in the last component.
std::filesystem::path standardised(const std::filesystem::path& location) {
  auto path = std::filesystem::absolute(location).lexically_normal();
  // "a/b/" normalises to "a/b/" with an empty last component.
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

PlatformError directoryCreationError(const std::filesystem::path& path, int error) {
  return PlatformError(posixErrorDomain, error, nullptr,
                       "cannot create directory " + path.string() + ": " + std::strerror(error));
}

// Like creating a directory with its intermediate directories: every missing level
// gets mode 0700, existing ones keep theirs.
void createDirectories(const std::filesystem::path& target) {
  // For "/a/b" the prefixes tried are "/", "/a" and "/a/b", so each level's parent exists before
  // the level itself is made.
  std::filesystem::path prefix;
  for (const auto& component : target) {
    prefix /= component;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error != EEXIST) throw directoryCreationError(prefix, error);
    struct stat status {};
    // stat follows links, so a parent may be a symbolic link to a directory; only the storage
    // directory itself is held to the stricter check.
    if (::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      throw directoryCreationError(prefix, ENOTDIR);
    }
  }
}

void clearNonBlocking(int descriptor) {
  if (!files::clearNonBlocking(descriptor)) throw TovelError(TovelError::storageUnavailable);
}

void synchronise(int descriptor) {
  if (!files::synchronise(descriptor)) throw TovelError(TovelError::storageUnavailable);
}

}  // namespace

PairingStore::PairingStore(const std::filesystem::path& directory) : directory_(standardised(directory)) {
  struct stat existing {};
  // lstat: a dangling symbolic link counts as present and is then refused by the check.
  if (::lstat(directory_.c_str(), &existing) != 0) {
    createDirectories(directory_.parent_path());
    // EEXIST is accepted because another process can create the directory after the lstat; the
    // check below then judges whatever is there.
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) throw TovelError(TovelError::storageUnavailable);
  }
  checkDirectory();
}

// Inspects the opened descriptor rather than the path and hands that same descriptor back, so
// callers keep working in the directory that was checked even if the path is renamed or replaced
// meanwhile.
FileDescriptor PairingStore::checkDirectory() const {
  FileDescriptor directory(retryOnInterrupt(
      [&] { return ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!directory) {
    const int error = errno;
    storageDiagnostic("directory open errno=" + std::to_string(error));
    throw TovelError(TovelError::unsafeStorage);
  }
  struct stat status {};
  const bool readable = ::fstat(directory.get(), &status) == 0;
  const int error = errno;
  if (readable && files::isPrivateDirectory(status)) return directory;
  storageDiagnostic("directory mode=" + std::to_string(status.st_mode) + " uid=" + std::to_string(status.st_uid) +
                    " errno=" + std::to_string(error));
  throw TovelError(TovelError::unsafeStorage);
}

// The mutex is not recursive, so the body must not call a public operation of the same store.
// Locals are destroyed in reverse order, also when the body throws: the file lock goes first, then
// the descriptors, then the mutex.
void PairingStore::withLock(const std::function<void(int directory)>& body) {
  const std::lock_guard inProcess(mutex_);
  const auto directory = checkDirectory();

  FileDescriptor lockFile;
  int error = 0;
  for (int repeats = 0;; ++repeats) {
    // The plain open comes first since the file normally exists. ENOENT leads to an exclusive
    // create; if that reports EEXIST, another process won the race and the next round opens its
    // file.
    lockFile = openAt(directory.get(), lockFileName, lockFileFlags);
    if (lockFile) break;
    error = errno;
    if (error != ENOENT) break;
    lockFile = openAt(directory.get(), lockFileName, lockFileFlags | O_CREAT | O_EXCL, 0600);
    if (lockFile) break;
    error = errno;
    // Another process may have created (or removed) it in between.
    if ((error != EEXIST && error != ENOENT) || repeats >= lockOpenRepeats) break;
  }
  if (!lockFile) {
    // Helps tell a directory deleted while open from other causes: its descriptor still answers
    // fstat, but the path is gone.
    struct stat status {};
    ::fstat(directory.get(), &status);
    struct stat present {};
    const bool exists = ::lstat(directory_.c_str(), &present) == 0;
    storageDiagnostic("lock open errno=" + std::to_string(error) + " directoryLinks=" +
                      std::to_string(status.st_nlink) + " exists=" + (exists ? "true" : "false"));
    throw TovelError(TovelError::unsafeStorage);
  }
  checkFile(lockFile.get());
  // Blocking mode returns only once the check has accepted what was opened.
  clearNonBlocking(lockFile.get());

  const files::ExclusiveLock acrossProcesses(lockFile.get());
  body(directory.get());
}

void PairingStore::checkFile(int descriptor) {
  struct stat status {};
  const bool readable = ::fstat(descriptor, &status) == 0;
  const int error = errno;
  if (readable && files::isPrivateFile(status)) return;
  storageDiagnostic("file mode=" + std::to_string(status.st_mode) + " uid=" + std::to_string(status.st_uid) +
                    " links=" + std::to_string(status.st_nlink) + " errno=" + std::to_string(error));
  throw TovelError(TovelError::unsafeStorage);
}

// Call with the lock held, using the descriptor that withLock passes to its body.
PairingLedger PairingStore::readLedger(int directory) {
  const auto file = openAt(directory, ledgerFileName, files::readFlags);
  if (!file) {
    const int error = errno;
    if (error == ENOENT) return PairingLedger::empty();
    storageDiagnostic("ledger open errno=" + std::to_string(error));
    throw TovelError(TovelError::unsafeStorage);
  }
  checkFile(file.get());
  clearNonBlocking(file.get());

  halcyra::Bytes collected;
  if (!files::readAtMost(file.get(), maximumLedgerSize, collected)) throw TovelError(TovelError::storageUnavailable);
  // The limit is inclusive: 2,000,000 collected bytes pass, 2,000,001 are rejected before any
  // parsing.
  if (collected.size() > maximumLedgerSize) throw TovelError(TovelError::corruptStorage);

  try {
    auto ledger = PairingLedger::fromJson(parseJson(halcyra::ByteSpan(collected)));
    ledger.validate();
    return ledger;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the file, so it must not be reported as corruption.
    // This handler has to precede the general one, which would also catch bad_alloc.
    throw;
  } catch (const std::exception&) {
    // Whatever the reader or the validation said, the stored file is not a ledger we keep.
    throw TovelError(TovelError::corruptStorage);
  }
}

void PairingStore::writeLedger(const PairingLedger& ledger, int directory) {
  // Validation, encoding and the size check all come before the temporary file, so an unacceptable
  // ledger never touches the disk.
  ledger.validate();
  const auto bytes = encodeJsonBytes(ledger.toJson());
  if (bytes.size() > maximumLedgerSize) throw TovelError(TovelError::storageUnavailable);

  files::TemporaryFile temporary(directory, temporaryPrefix);
  if (!temporary) throw TovelError(TovelError::storageUnavailable);
  if (!files::writeAll(temporary.descriptor(), bytes)) throw TovelError(TovelError::storageUnavailable);
  // The contents must be synced before the rename; otherwise a crash could leave the ledger name
  // pointing at incomplete data.
  synchronise(temporary.descriptor());
  if (!temporary.renameTo(ledgerFileName)) throw TovelError(TovelError::storageUnavailable);
  // The new ledger is already in place when this fails; it may just not be durable yet.
  synchronise(directory);
}

void PairingStore::storageDiagnostic(std::string_view message) {
  const char* value = std::getenv(diagnosticsVariable);
  if (value == nullptr || std::string_view(value) != "1") return;
  std::string line = "storage check: ";
  line += message;
  line += '\n';
  // The line goes out in a single call so that output from other threads cannot split it.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// An exception from the operation skips the write and reaches the caller unchanged. If the
// operation returns normally, the file is rewritten even when nothing changed.
void PairingStore::change(const std::function<void(PairingLedger&)>& operation) {
  withLock([&](int directory) {
    auto ledger = readLedger(directory);
    operation(ledger);
    writeLedger(ledger, directory);
  });
}

// The result is a snapshot: once the lock is released others may change the file, and edits to the
// returned ledger are not saved.
PairingLedger PairingStore::load() {
  PairingLedger ledger;
  withLock([&](int directory) { ledger = readLedger(directory); });
  return ledger;
}

void PairingStore::register_(const ShopRegistration& registration) {
  change([&](PairingLedger& ledger) { ledger.registerShop(registration); });
}

void PairingStore::replaceBootstrap(const ShopBootstrapEnvelope& envelope, const halcyra::Uuid& siteID) {
  change([&](PairingLedger& ledger) { ledger.replaceBootstrap(envelope, siteID); });
}

void PairingStore::forget(const halcyra::Uuid& siteID) {
  change([&](PairingLedger& ledger) { ledger.forget(siteID); });
}

void PairingStore::acceptInvitation(const SignedDocument& document, const TrustedSite& trust,
                                    const halcyra::Uuid& deviceID, const PublicKey& devicePublicKey, std::int64_t now,
                                    const std::optional<halcyra::Uuid>& memberID) {
  // Capturing the arguments by reference is sound because change runs the lambda before it
  // returns.
  change([&](PairingLedger& ledger) {
    ledger.acceptInvitation(document, trust, deviceID, devicePublicKey, now, memberID);
  });
}

// The time comes from the caller; the store reads no clock itself.
void PairingStore::applyDecision(const SignedDocument& document, const halcyra::Uuid& siteID, std::int64_t now) {
  change([&](PairingLedger& ledger) { ledger.applyDecision(document, siteID, now); });
}

}  // namespace tovel
