#include "TovelCore/Pairing/PairingStore.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {
namespace {

using halcyra::FileDescriptor;
using halcyra::retryOnInterrupt;

constexpr std::size_t readBufferSize = 8192;
constexpr int lockOpenRepeats = 7;

// O_NONBLOCK keeps a FIFO (or another special file) put in place of one of our files
// from blocking the open while both locks are held; the type check then refuses it.
constexpr int lockFileFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr int ledgerReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

[[noreturn]] void fail(TovelErrorCode errorCase) { throw TovelError(errorCase); }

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
  std::filesystem::path prefix;
  for (const auto& component : target) {
    prefix /= component;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error != EEXIST) throw directoryCreationError(prefix, error);
    struct stat status {};
    if (::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      throw directoryCreationError(prefix, ENOTDIR);
    }
  }
}

FileDescriptor openAt(int directory, std::string_view name, int flags, mode_t mode = 0) {
  const std::string nameText(name);
  return FileDescriptor(retryOnInterrupt([&] { return ::openat(directory, nameText.c_str(), flags, mode); }));
}

// Our files are opened non-blocking only until they are known to be regular files.
void clearNonBlocking(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags == -1 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) fail(TovelError::storageUnavailable);
}

// The temporary file of one write. Unless the rename moved it into place, it is
// closed and its own name removed when the write ends; the ledger's name is never
// touched here.
class TemporaryFile {
 public:
  TemporaryFile(int directory, std::string name, FileDescriptor file)
      : directory_(directory), name_(std::move(name)), file_(std::move(file)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    file_.reset();
    if (!renamed_) ::unlinkat(directory_, name_.c_str(), 0);
  }

  int descriptor() const { return file_.get(); }
  const std::string& name() const { return name_; }
  void markRenamed() { renamed_ = true; }

 private:
  int directory_;
  std::string name_;
  FileDescriptor file_;
  bool renamed_ = false;
};

void writeAll(int descriptor, halcyra::ByteSpan bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto count =
        retryOnInterrupt([&] { return ::write(descriptor, bytes.data() + written, bytes.size() - written); });
    if (count <= 0) fail(TovelError::storageUnavailable);
    written += static_cast<std::size_t>(count);
  }
}

void synchronise(int descriptor) {
  if (retryOnInterrupt([&] { return ::fsync(descriptor); }) != 0) fail(TovelError::storageUnavailable);
}

// Holds the exclusive flock for one read-modify-write. flock rather than fcntl
// record locks: those belong to the process, so two stores of one process would not
// exclude each other, and closing any descriptor of the file would drop them.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(int descriptor) : descriptor_(descriptor) {
    if (retryOnInterrupt([&] { return ::flock(descriptor_, LOCK_EX); }) != 0) fail(TovelError::storageUnavailable);
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock() { ::flock(descriptor_, LOCK_UN); }

 private:
  int descriptor_;
};

}  // namespace

PairingStore::PairingStore(const std::filesystem::path& directory) : directory_(standardised(directory)) {
  struct stat existing {};
  // lstat: a dangling symbolic link counts as present and is then refused by the check.
  if (::lstat(directory_.c_str(), &existing) != 0) {
    createDirectories(directory_.parent_path());
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) fail(TovelError::storageUnavailable);
  }
  checkDirectory();
}

FileDescriptor PairingStore::checkDirectory() const {
  FileDescriptor directory(retryOnInterrupt(
      [&] { return ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!directory) {
    const int error = errno;
    storageDiagnostic("directory open errno=" + std::to_string(error));
    fail(TovelError::unsafeStorage);
  }
  struct stat status {};
  const bool readable = ::fstat(directory.get(), &status) == 0;
  const int error = errno;
  if (readable && status.st_uid == ::getuid() && (status.st_mode & 077) == 0) return directory;
  storageDiagnostic("directory mode=" + std::to_string(status.st_mode) + " uid=" + std::to_string(status.st_uid) +
                    " errno=" + std::to_string(error));
  fail(TovelError::unsafeStorage);
}

void PairingStore::withLock(const std::function<void(int directory)>& body) {
  const std::lock_guard inProcess(mutex_);
  const auto directory = checkDirectory();

  FileDescriptor lockFile;
  int error = 0;
  for (int repeats = 0;; ++repeats) {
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
    struct stat status {};
    ::fstat(directory.get(), &status);
    struct stat present {};
    const bool exists = ::lstat(directory_.c_str(), &present) == 0;
    storageDiagnostic("lock open errno=" + std::to_string(error) + " directoryLinks=" +
                      std::to_string(status.st_nlink) + " exists=" + (exists ? "true" : "false"));
    fail(TovelError::unsafeStorage);
  }
  checkFile(lockFile.get());
  clearNonBlocking(lockFile.get());

  const ExclusiveLock acrossProcesses(lockFile.get());
  body(directory.get());
}

void PairingStore::checkFile(int descriptor) {
  struct stat status {};
  const bool readable = ::fstat(descriptor, &status) == 0;
  const int error = errno;
  if (readable && status.st_uid == ::getuid() && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 &&
      status.st_nlink == 1) {
    return;
  }
  storageDiagnostic("file mode=" + std::to_string(status.st_mode) + " uid=" + std::to_string(status.st_uid) +
                    " links=" + std::to_string(status.st_nlink) + " errno=" + std::to_string(error));
  fail(TovelError::unsafeStorage);
}

PairingLedger PairingStore::readLedger(int directory) {
  const auto file = openAt(directory, ledgerFileName, ledgerReadFlags);
  if (!file) {
    const int error = errno;
    if (error == ENOENT) return PairingLedger::empty();
    storageDiagnostic("ledger open errno=" + std::to_string(error));
    fail(TovelError::unsafeStorage);
  }
  checkFile(file.get());
  clearNonBlocking(file.get());

  halcyra::Bytes collected;
  std::array<std::uint8_t, readBufferSize> buffer{};
  for (;;) {
    if (collected.size() > maximumLedgerSize) fail(TovelError::corruptStorage);
    const auto count = retryOnInterrupt([&] { return ::read(file.get(), buffer.data(), buffer.size()); });
    if (count < 0) fail(TovelError::storageUnavailable);
    if (count == 0) break;
    collected.insert(collected.end(), buffer.begin(), buffer.begin() + count);
  }

  try {
    auto ledger = PairingLedger::fromJson(parseJson(halcyra::ByteSpan(collected)));
    ledger.validate();
    return ledger;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Whatever the reader or the validation said, the stored file is not a ledger we keep.
    fail(TovelError::corruptStorage);
  }
}

void PairingStore::writeLedger(const PairingLedger& ledger, int directory) {
  ledger.validate();
  const auto bytes = encodeJsonBytes(ledger.toJson());
  if (bytes.size() > maximumLedgerSize) fail(TovelError::storageUnavailable);

  std::string name(temporaryPrefix);
  name += halcyra::Uuid::random().upperText();
  auto file = openAt(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!file) fail(TovelError::storageUnavailable);
  TemporaryFile temporary(directory, std::move(name), std::move(file));

  writeAll(temporary.descriptor(), bytes);
  synchronise(temporary.descriptor());
  const std::string ledgerName(ledgerFileName);
  if (::renameat(directory, temporary.name().c_str(), directory, ledgerName.c_str()) != 0) {
    fail(TovelError::storageUnavailable);
  }
  temporary.markRenamed();
  // The new ledger is already in place when this fails; it may just not be durable yet.
  synchronise(directory);
}

void PairingStore::storageDiagnostic(std::string_view message) {
  const char* value = std::getenv(diagnosticsVariable);
  if (value == nullptr || std::string_view(value) != "1") return;
  std::string line = "storage check: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PairingStore::change(const std::function<void(PairingLedger&)>& operation) {
  withLock([&](int directory) {
    auto ledger = readLedger(directory);
    operation(ledger);
    writeLedger(ledger, directory);
  });
}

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
  change([&](PairingLedger& ledger) {
    ledger.acceptInvitation(document, trust, deviceID, devicePublicKey, now, memberID);
  });
}

void PairingStore::applyDecision(const SignedDocument& document, const halcyra::Uuid& siteID, std::int64_t now) {
  change([&](PairingLedger& ledger) { ledger.applyDecision(document, siteID, now); });
}

}  // namespace tovel
