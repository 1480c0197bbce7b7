// Platform failures while saving and loading, injected through the replaced file
// calls of this executable, or a file size limit in a forked child.

#include <cerrno>
#include <csignal>
#include <optional>
#include <set>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/ChildProcess.h"
#include "TovelCore/testing/InjectedFileFaults.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentStorageTesting.h"

namespace tovel::remotestoragetest {
namespace {

using testsupport::ChildProcess;
using testsupport::directoryEntries;
using testsupport::FileFault;
using testsupport::InjectedFileFault;
using testsupport::readFileText;
using testsupport::writeFileText;

class RemoteEnrollmentStorageFaultTest : public RemoteEnrollmentStorageTest {
 protected:
  // Saves a good record before a test injects its fault, so every test begins with one file whose
  // exact text is in before. later differs from it in createdAt alone, which is enough to tell the
  // old record from the new one.
  void SetUp() override {
    RemoteEnrollmentStorageTest::SetUp();
    storage.emplace(root);
    storage->save(registration);
    before = readFileText(recordPath());
    later.emplace(registration);
    later->createdAt += 60;
  }

  std::set<std::string> onlyTheRecord() const { return {recordPath().filename().string()}; }

  std::optional<RemoteEnrollmentStorage> storage;
  std::string before;
  std::optional<RemoteEnrollmentRegistration> later;
};

TEST_F(RemoteEnrollmentStorageFaultTest, AFailedFileSyncOrRenameLeavesTheOldRecordAndNoTemporaryFile) {
  for (const FileFault fault : {FileFault::fileSync, FileFault::rename}) {
    SCOPED_TRACE(testsupport::faultName(fault));
    {
      // The inner block ends the fault's lifetime before the checks below read the directory.
      const InjectedFileFault failing(fault);
      EXPECT_TOVEL_ERROR(storage->save(*later), TovelError::storageUnavailable);
    }
    EXPECT_EQ(readFileText(recordPath()), before);
    EXPECT_EQ(directoryEntries(directory()), onlyTheRecord());
  }
}

// The rename has already put the new record in place: only the temporary name may go.
TEST_F(RemoteEnrollmentStorageFaultTest, AFailedDirectorySyncIsReportedButKeepsTheNewRecord) {
  {
    const InjectedFileFault failing(FileFault::directorySync);
    EXPECT_TOVEL_ERROR(storage->save(*later), TovelError::storageUnavailable);
  }
  EXPECT_EQ(directoryEntries(directory()), onlyTheRecord());
  // Loading later shows that an error from save does not prove that the old record is still there.
  EXPECT_EQ(storage->load(registration.siteID), *later);
}

TEST_F(RemoteEnrollmentStorageFaultTest, AFailedWritePassesThePlatformErrorOnAndRemovesTheTemporaryFile) {
  // A file size limit below the record's size makes the write of the temporary file fail.
  ChildProcess child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write that starts at the 100 byte limit fails with EFBIG instead of
    // ending the process. The limit binds the whole process, hence the child.
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    // Each wrong outcome has its own exit code: 2 when the limit could not be set, 3 for a
    // TovelError, 4 for another error or code, 5 when the save succeeded.
    try {
      storage->save(*later);
    } catch (const TovelError&) {
      return 3;
    } catch (const Error& error) {
      return error.domain() == posixErrorDomain && error.code() == EFBIG ? 0 : 4;
    }
    return 5;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(readFileText(recordPath()), before);
  EXPECT_EQ(directoryEntries(directory()), onlyTheRecord());
}

TEST_F(RemoteEnrollmentStorageFaultTest, ASaveKilledBeforeItsRenameLeavesNoTemporaryFileAfterTheNextSave) {
  // This name begins with the temporary prefix but belongs to no save, so the cleanup must not go
  // by the prefix alone.
  const std::string foreign = ".write-notes";
  writeFileText(directory() / foreign, "x");
  ChildProcess writer([&] {
    const InjectedFileFault stalled(FileFault::stalledFileSync);
    storage->save(*later);
    return 0;
  });
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child too; without it the test would wait for an
  // exit that does not come.
  ASSERT_EQ(::waitpid(writer.pid(), &status, WUNTRACED), writer.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << "the writer stops in the sync of its temporary file";
  // The three entries are the saved record, the foreign file and the stopped writer's temporary
  // file.
  ASSERT_EQ(directoryEntries(directory()).size(), 3u) << "its temporary file is there";
  ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
  EXPECT_EQ(writer.wait(), 128 + SIGKILL);

  // The kernel dropped the dead writer's flock with its last descriptor, so this save gets the
  // lock and can clear the leftover.
  storage->save(*later);
  EXPECT_EQ(storage->load(registration.siteID), *later);
  auto expected = onlyTheRecord();
  expected.insert(foreign);
  EXPECT_EQ(directoryEntries(directory()), expected);
}

// The size check of the open file cannot be the only bound: a file may grow after it.
TEST_F(RemoteEnrollmentStorageFaultTest, AFileLargerThanItsStatusSaidIsReadOnlyToTheLimitAndRefused) {
  // The text is followed by 262144 spaces, which JSON allows, so the refusal must come from the
  // size and not from the parser.
  writeFileText(recordPath(), recordText(registration) + std::string(4 * RemoteEnrollmentStorage::maximumRecordSize, ' '));
  const InjectedFileFault understated(FileFault::understatedSize);
  EXPECT_TOVEL_ERROR(storage->load(registration.siteID), TovelError::unsafeStorage);
}

}  // namespace
}  // namespace tovel::remotestoragetest
