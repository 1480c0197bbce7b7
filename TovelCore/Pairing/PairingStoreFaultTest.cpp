// Failures of the platform that a test cannot provoke on a healthy file system (and
// not through permissions, since CI runs as root): this executable replaces fsync,
// renameat and flock by versions that fail on demand and otherwise pass through.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/Pairing/PairingStoreTesting.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/StorageFiles.h"

namespace {

enum class Fault { none, fileSync, directorySync, rename, lock };

std::atomic<Fault> injected{Fault::none};

bool isDirectory(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
}

template <typename Function>
Function* nextDefinition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

int failWith(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" int fsync(int descriptor) {
  const Fault fault = injected.load();
  if ((fault == Fault::fileSync && !isDirectory(descriptor)) ||
      (fault == Fault::directorySync && isDirectory(descriptor))) {
    return failWith(EIO);
  }
  static auto* const real = nextDefinition<int(int)>("fsync");
  return real(descriptor);
}

extern "C" int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) noexcept {
  if (injected.load() == Fault::rename) return failWith(EIO);
  static auto* const real = nextDefinition<int(int, const char*, int, const char*)>("renameat");
  return real(fromDirectory, from, toDirectory, to);
}

extern "C" int flock(int descriptor, int operation) noexcept {
  if (injected.load() == Fault::lock && (operation & LOCK_EX) != 0) return failWith(ENOLCK);
  static auto* const real = nextDefinition<int(int, int)>("flock");
  return real(descriptor, operation);
}

namespace tovel::storetest {
namespace {

using testsupport::directoryEntries;
using testsupport::readFileText;

class InjectedFault {
 public:
  explicit InjectedFault(Fault fault) { injected = fault; }
  InjectedFault(const InjectedFault&) = delete;
  InjectedFault& operator=(const InjectedFault&) = delete;
  ~InjectedFault() { injected = Fault::none; }
};

class PairingStoreFaultTest : public PairingStoreTest {
 protected:
  void SetUp() override {
    store.register_(shop1.registration());
    before = readFileText(ledgerPath());
  }

  PairingStore store{root};
  std::string before;
};

TEST_F(PairingStoreFaultTest, AFailedSyncOrRenameLeavesTheOldLedgerAndNoTemporaryFile) {
  for (const Fault fault : {Fault::fileSync, Fault::rename}) {
    SCOPED_TRACE(fault == Fault::fileSync ? "file sync" : "rename");
    {
      const InjectedFault failing(fault);
      const auto outcome = runWithDiagnostics([&] { store.register_(shop2.registration()); });
      EXPECT_EQ(outcome.error, TovelError::storageUnavailable);
      EXPECT_EQ(outcome.printed, "");
    }
    EXPECT_EQ(readFileText(ledgerPath()), before);
    EXPECT_EQ(directoryEntries(root), ledgerAndLock);
  }
}

// The rename has already put the new ledger in place: the cleanup must remove only the
// temporary name, never the ledger.
TEST_F(PairingStoreFaultTest, AFailedDirectorySyncIsReportedButKeepsTheNewLedger) {
  {
    const InjectedFault failing(Fault::directorySync);
    EXPECT_TOVEL_ERROR(store.register_(shop2.registration()), TovelError::storageUnavailable);
  }
  EXPECT_EQ(directoryEntries(root), ledgerAndLock);
  const PairingLedger ledger = store.load();
  EXPECT_EQ(ledger.registrations.size(), 2u);
  EXPECT_EQ(readFileText(ledgerPath()), ledgerText(ledger));
}

TEST_F(PairingStoreFaultTest, ALockThatCannotBeTakenIsStorageUnavailableAndSilent) {
  {
    const InjectedFault failing(Fault::lock);
    for (const auto& call : {std::function<void()>([&] { store.load(); }),
                             std::function<void()>([&] { store.register_(shop2.registration()); })}) {
      const auto outcome = runWithDiagnostics(call);
      EXPECT_EQ(outcome.error, TovelError::storageUnavailable);
      EXPECT_EQ(outcome.printed, "");
    }
  }
  EXPECT_EQ(readFileText(ledgerPath()), before);
  // Every lock was given back.
  store.register_(shop2.registration());
  EXPECT_EQ(store.load().registrations.size(), 2u);
}

}  // namespace
}  // namespace tovel::storetest
