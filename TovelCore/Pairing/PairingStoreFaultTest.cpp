// Failures of the platform that a test cannot provoke on a healthy file system (and
// not through permissions, since CI runs as root), injected through the file calls
// that this executable replaces.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/Pairing/PairingStoreTesting.h"
#include "TovelCore/testing/InjectedFileFaults.h"
#include "TovelCore/testing/StorageFiles.h"

namespace tovel::storetest {
namespace {

using testsupport::directoryEntries;
using testsupport::FileFault;
using testsupport::InjectedFileFault;
using testsupport::readFileText;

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
  for (const FileFault fault : {FileFault::fileSync, FileFault::rename}) {
    SCOPED_TRACE(testsupport::faultName(fault));
    {
      const InjectedFileFault failing(fault);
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
    const InjectedFileFault failing(FileFault::directorySync);
    EXPECT_TOVEL_ERROR(store.register_(shop2.registration()), TovelError::storageUnavailable);
  }
  EXPECT_EQ(directoryEntries(root), ledgerAndLock);
  const PairingLedger ledger = store.load();
  EXPECT_EQ(ledger.registrations.size(), 2u);
  EXPECT_EQ(readFileText(ledgerPath()), ledgerText(ledger));
}

TEST_F(PairingStoreFaultTest, ALockThatCannotBeTakenIsStorageUnavailableAndSilent) {
  {
    const InjectedFileFault failing(FileFault::lock);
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
