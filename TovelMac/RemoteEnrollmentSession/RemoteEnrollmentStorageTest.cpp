/*
 * Runs the storage against real files in a temporary root, from the record's JSON form through
 * opening, saving, loading and deleting to directories replaced behind an open storage. The
 * fixture supplies the root, the paths and a valid registration, and most tests construct the
 * storage first because that creates the directory they then write into. Two parameterized suites
 * build one bad directory or one bad record per case and expect a specific error. Besides the
 * error, the tests compare directory listings, so that a refused operation which still created or
 * removed something is caught.
 */
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentStorage.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/ChildProcess.h"
#include "TovelCore/testing/FileReplacer.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentStorageTesting.h"
#include "common/FileDescriptor.h"

namespace tovel::remotestoragetest {
namespace {

using halcyra::Uuid;
using testsupport::ChildProcess;
using testsupport::directoryEntries;
using testsupport::numberedUuid;
using testsupport::permissionsOf;
using testsupport::readFileText;
using testsupport::writeFileText;

// Used as both user and group id. It only has to differ from the user running the test, which is
// root in the cases that use it.
constexpr uid_t otherUser = 65534;

// Opens first and changes the owner through the descriptor, so a link at the path is refused and
// not followed. O_RDONLY works for a directory as well as a file. A failed ASSERT returns from
// this helper only, so the calling test has to check HasFatalFailure.
void giveToOtherUser(const fs::path& path) {
  const halcyra::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(file);
  ASSERT_EQ(::fchown(file.get(), otherUser, otherUser), 0);
}

// mkdir's mode is reduced by the umask, for example to 0500 under a umask of 0277, so chmod sets
// 0700 exactly. The path must not exist yet.
void makePrivateDirectory(const fs::path& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
}

// The record's own text padded with white space after the value to exactly `size` bytes.
std::string paddedTo(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); }

// --- the record ---

TEST_F(RemoteEnrollmentStorageTest, TheRecordTakesTheInvitationsSetupDocumentAndIdentifiers) {
  const auto verified = invitation.verified();
  EXPECT_EQ(registration.version, 1);
  EXPECT_EQ(registration.setup, verified.setup);
  EXPECT_EQ(registration.invitation, verified.document);
  EXPECT_EQ(registration.siteID, verified.trust.siteID);
  EXPECT_EQ(registration.invitationID, verified.metadata.invitationID);
  EXPECT_EQ(registration.setupIdentity, invitation.setupDevice);
  EXPECT_EQ(registration.employeeIdentity, invitation.employeeDevice());
  EXPECT_EQ(registration.createdAt, createdAt);
}

TEST_F(RemoteEnrollmentStorageTest, TheRecordsJsonHasEightKeysWithUpperCaseIdentifiersAndReadsBack) {
  const nlohmann::json json = registration.toJson();
  // Comparing whole sets catches an added key as well as a lost one.
  std::set<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"version", "setup", "invitation", "siteID", "invitationID", "setupIdentity",
                                         "employeeIdentity", "createdAt"}));
  // The JSON holds identifiers in upper case while the file name uses lower case, so the two texts
  // of one siteID are not interchangeable.
  EXPECT_EQ(json["siteID"], registration.siteID.upperText());
  EXPECT_EQ(json["invitationID"], registration.invitationID.upperText());
  EXPECT_EQ(RemoteEnrollmentRegistration::fromJson(json), registration);

  nlohmann::json withExtra = json;
  // An unknown key is skipped by the decoder and does not make a record unreadable.
  withExtra["comment"] = "ignored";
  EXPECT_EQ(RemoteEnrollmentRegistration::fromJson(withExtra), registration);

  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // Each round starts from the complete JSON, so exactly one key is absent and each of the eight
    // is shown to be required.
    nlohmann::json missing = json;
    missing.erase(key);
    EXPECT_THROW(RemoteEnrollmentRegistration::fromJson(missing), DecodingError);
  }
}

// --- opening the storage ---

TEST_F(RemoteEnrollmentStorageTest, OpeningCreatesAPrivateDirectory) {
  const RemoteEnrollmentStorage storage(root);
  EXPECT_EQ(storage.directory(), directory());
  EXPECT_TRUE(fs::is_directory(directory()));
  EXPECT_EQ(permissionsOf(directory()), 0700u);
  EXPECT_TRUE(directoryEntries(directory()).empty());
  // An existing private directory is taken as it is.
  EXPECT_NO_THROW(RemoteEnrollmentStorage{root});
}

// One way to spoil the storage directory before it is opened. build puts something at the
// directory path; outside is an empty private directory that a link can point to. Cases with
// needsRoot are skipped for ordinary users.
struct RefusedDirectory {
  const char* name;
  bool needsRoot;
  std::function<void(const fs::path& directory, const fs::path& outside)> build;
  TovelErrorCode error;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const RefusedDirectory& testCase, std::ostream* out) { *out << testCase.name; }

class RefusedDirectoryTest : public RemoteEnrollmentStorageTest,
                             public ::testing::WithParamInterface<RefusedDirectory> {};

// The bad entry is built before the storage is constructed, since the constructor would otherwise
// create a proper directory there. outside must stay empty, which shows that nothing was created
// through a link.
TEST_P(RefusedDirectoryTest, IsRefusedWhenOpened) {
  if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const fs::path outside = temporary.path() / "outside";
  makePrivateDirectory(outside);
  GetParam().build(directory(), outside);
  // An ASSERT that fails inside build ends only the helper it stands in. Without this check the
  // test would go on with a half-built case.
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TOVEL_ERROR(RemoteEnrollmentStorage{root}, GetParam().error);
  EXPECT_TRUE(directoryEntries(outside).empty());
}

INSTANTIATE_TEST_SUITE_P(
    RemoteEnrollmentStorage, RefusedDirectoryTest,
    ::testing::Values(
        RefusedDirectory{"Mode0755", false,
                         [](const fs::path& directory, const fs::path&) {
                           makePrivateDirectory(directory);
                           ::chmod(directory.c_str(), 0755);
                         },
                         TovelErrorCode::unsafeStorage},
        RefusedDirectory{"GroupSearchable", false,
                         [](const fs::path& directory, const fs::path&) {
                           // Mode 0710 gives the group search permission without read permission,
                           // so a check of the read bits alone would miss it.
                           makePrivateDirectory(directory);
                           ::chmod(directory.c_str(), 0710);
                         },
                         TovelErrorCode::unsafeStorage},
        RefusedDirectory{"LinkToAPrivateDirectory", false,
                         [](const fs::path& directory, const fs::path& outside) {
                           // The target is itself a private directory of this user, so only the
                           // link can be the reason for the refusal.
                           fs::create_directory_symlink(outside, directory);
                         },
                         TovelErrorCode::unsafeStorage},
        RefusedDirectory{"DanglingLink", false,
                         [](const fs::path& directory, const fs::path& outside) {
                           // Creating a directory through this link would make outside/missing,
                           // which the test's check that outside is empty would reveal.
                           fs::create_directory_symlink(outside / "missing", directory);
                         },
                         TovelErrorCode::unsafeStorage},
        RefusedDirectory{"AFile", false,
                         [](const fs::path& directory, const fs::path&) { writeFileText(directory, ""); },
                         TovelErrorCode::unsafeStorage},
        RefusedDirectory{"OfAnotherUser", true,
                         [](const fs::path& directory, const fs::path&) {
                           // The mode stays 0700, so the owner is the only thing wrong here.
                           makePrivateDirectory(directory);
                           giveToOtherUser(directory);
                         },
                         TovelErrorCode::unsafeStorage}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The constructor creates one level only. Creating parents as well would turn a wrong root path
// into a new, empty store.
TEST_F(RemoteEnrollmentStorageTest, AMissingStorageRootIsUnavailableAndNotCreated) {
  const fs::path missing = temporary.path() / "missing";
  EXPECT_TOVEL_ERROR(RemoteEnrollmentStorage{missing}, TovelError::storageUnavailable);
  EXPECT_FALSE(fs::exists(missing));
}

// --- saving and loading ---

TEST_F(RemoteEnrollmentStorageTest, ASavedRecordIsOnePrivateFileNamedAfterTheShopAndLoadsBack) {
  const RemoteEnrollmentStorage storage(root);
  storage.save(registration);

  const std::string name = invitation.shop().siteID.lowerText() + ".json";
  EXPECT_EQ(directoryEntries(directory()), std::set<std::string>{name});
  EXPECT_EQ(permissionsOf(directory() / name), 0600u);
  // The file must hold exactly the encoded text, which lets other tests write recordText to the
  // path in place of a save.
  EXPECT_EQ(readFileText(directory() / name), recordText(registration));
  EXPECT_EQ(storage.load(registration.siteID), registration);
  // A shop without a record gives nullopt even while the directory holds another shop's record.
  EXPECT_EQ(storage.load(numberedUuid(0x99, 1)), std::nullopt);
}

TEST_F(RemoteEnrollmentStorageTest, ASecondSaveReplacesTheShopsRecord) {
  const RemoteEnrollmentStorage storage(root);
  storage.save(registration);
  auto later = registration;
  later.createdAt += 60;
  // The invitation changes too, which shows that the file name depends on the siteID alone and
  // that a new invitation replaces the old record.
  later.invitationID = numberedUuid(0xc1, 2);
  storage.save(later);
  EXPECT_EQ(storage.load(registration.siteID), later);
  EXPECT_EQ(directoryEntries(directory()).size(), 1u);
}

TEST_F(RemoteEnrollmentStorageTest, ARecordOfAnotherVersionOrOverTheSizeLimitIsNotSaved) {
  const RemoteEnrollmentStorage storage(root);
  auto version2 = registration;
  version2.version = 2;
  auto oversized = registration;
  // The payload alone fills the 65536 bytes, so the keys and the other fields push the encoded
  // record over the limit.
  oversized.invitation.payload.assign(RemoteEnrollmentStorage::maximumRecordSize, 'a');
  for (const auto* refused : {&version2, &oversized}) {
    EXPECT_TOVEL_ERROR(storage.save(*refused), TovelError::invalidConfiguration);
    // The empty listing also rules out a temporary file left by the refused save.
    EXPECT_TRUE(directoryEntries(directory()).empty());
  }
}

TEST_F(RemoteEnrollmentStorageTest, ARecordOfExactlyTheSizeLimitLoads) {
  const RemoteEnrollmentStorage storage(root);
  // White space after the value is ignored by the parser, so only the length is tested: 65536
  // bytes load, and the OneByteOverTheSizeLimit case covers 65537. paddedTo needs a text no longer
  // than the size, as the unsigned subtraction would wrap otherwise.
  writeFileText(recordPath(), paddedTo(recordText(registration), RemoteEnrollmentStorage::maximumRecordSize));
  EXPECT_EQ(storage.load(registration.siteID), registration);
}

TEST_F(RemoteEnrollmentStorageTest, DeletingRemovesTheRecordAndAMissingRecordIsNoError) {
  const RemoteEnrollmentStorage storage(root);
  storage.save(registration);
  storage.delete_(registration.siteID);
  EXPECT_TRUE(directoryEntries(directory()).empty());
  // The second delete finds no file, and unlinkat's ENOENT is not reported.
  EXPECT_NO_THROW(storage.delete_(registration.siteID));
  EXPECT_EQ(storage.load(registration.siteID), std::nullopt);
}

// A load can open the record just before a later save renames its file over it.
TEST_F(RemoteEnrollmentStorageTest, LoadsWhileAnotherWriterReplacesTheRecordSeeTheOldOrTheNewRecord) {
  const RemoteEnrollmentStorage storage(root);
  storage.save(registration);
  auto later = registration;
  later.createdAt += 60;
  // Failures are counted and only the first message is kept, so one bad run gives a single
  // readable result instead of thousands.
  std::uint64_t failures = 0;
  std::string firstFailure;
  {
    testsupport::FileReplacer replacer(recordPath(), {recordText(later), recordText(registration)});
    // Without this wait the loads could be finished before the writer starts, and the test would
    // pass without any overlap.
    replacer.awaitFirstReplacement();
    for (int load = 0; load < 20000; ++load) {
      try {
        const auto loaded = storage.load(registration.siteID);
        // Either record is right, depending on when the load opened the file. A file replaced
        // after it was opened has no name left and a link count of 0, so load must accept that
        // count while still refusing the 2 of SecondHardLink.
        if (loaded != registration && loaded != later) throw std::runtime_error("another record");
      } catch (const std::exception& error) {
        if (failures++ == 0) firstFailure = error.what();
      }
    }
  }
  EXPECT_EQ(failures, 0u) << "first: " << firstFailure;
}

// --- records that are refused when loaded ---

struct RefusedRecord {
  const char* name;
  // True where build changes a file's owner, which needs root; the test is skipped for other
  // users.
  bool needsRoot;
  // Puts something at the record's path; outside is a private directory beside the storage.
  std::function<void(const fs::path& record, const fs::path& outside, const RemoteEnrollmentRegistration&)> build;
  TovelErrorCode error;
};

void PrintTo(const RefusedRecord& testCase, std::ostream* out) { *out << testCase.name; }

class RefusedRecordTest : public RemoteEnrollmentStorageTest, public ::testing::WithParamInterface<RefusedRecord> {};

// The storage is constructed first so that the directory exists when build writes into it. The
// listing is taken after build and must be the same after the load, since a refused record is to
// be left for inspection and not deleted or renamed.
TEST_P(RefusedRecordTest, IsRefusedAndLeftAlone) {
  if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const RemoteEnrollmentStorage storage(root);
  const fs::path outside = temporary.path() / "outside";
  makePrivateDirectory(outside);
  GetParam().build(recordPath(), outside, registration);
  ASSERT_FALSE(HasFatalFailure());
  const auto before = directoryEntries(directory());

  EXPECT_TOVEL_ERROR(storage.load(registration.siteID), GetParam().error);
  EXPECT_EQ(directoryEntries(directory()), before);
}

// The default mode is the one save gives a record, so a case that passes no mode differs from a
// good record only in what it changes itself.
void writeRecord(const fs::path& path, const RemoteEnrollmentRegistration& record, mode_t mode = 0600) {
  writeFileText(path, recordText(record), mode);
}

INSTANTIATE_TEST_SUITE_P(
    RemoteEnrollmentStorage, RefusedRecordTest,
    ::testing::Values(
        RefusedRecord{"SymbolicLink", false,
                      [](const fs::path& record, const fs::path& outside, const auto& registration) {
                        // The target is a valid private record, so a load that followed the link
                        // would succeed and fail the test.
                        writeRecord(outside / "record.json", registration);
                        fs::create_symlink(outside / "record.json", record);
                      },
                      TovelErrorCode::unsafeStorage},
        RefusedRecord{"SecondHardLink", false,
                      [](const fs::path& record, const fs::path& outside, const auto& registration) {
                        // The record is good in itself, but the second name raises its link count
                        // to 2 and makes it reachable from outside the storage directory.
                        writeRecord(record, registration);
                        fs::create_hard_link(record, outside / "copy.json");
                      },
                      TovelErrorCode::unsafeStorage},
        RefusedRecord{"GroupReadable", false,
                      [](const fs::path& record, const fs::path&, const auto& registration) {
                        // Only the group's read bit is added to 0600; the next case does the same
                        // for others, so each bit is tested on its own.
                        writeRecord(record, registration, 0640);
                      },
                      TovelErrorCode::unsafeStorage},
        RefusedRecord{"OthersReadable", false,
                      [](const fs::path& record, const fs::path&, const auto& registration) {
                        writeRecord(record, registration, 0604);
                      },
                      TovelErrorCode::unsafeStorage},
        RefusedRecord{"OfAnotherUser", true,
                      [](const fs::path& record, const fs::path&, const auto& registration) {
                        // The record is written as root and then given away, so its content and
                        // mode are still good.
                        writeRecord(record, registration);
                        giveToOtherUser(record);
                      },
                      TovelErrorCode::unsafeStorage},
        RefusedRecord{"ADirectory", false,
                      [](const fs::path& record, const fs::path&, const auto&) { makePrivateDirectory(record); },
                      TovelErrorCode::unsafeStorage},
        RefusedRecord{"OneByteOverTheSizeLimit", false,
                      [](const fs::path& record, const fs::path&, const auto& registration) {
                        // This is 65537 bytes of text that would still parse, so the size check
                        // alone can refuse it.
                        writeFileText(record, paddedTo(recordText(registration),
                                                       RemoteEnrollmentStorage::maximumRecordSize + 1));
                      },
                      TovelErrorCode::unsafeStorage},
        RefusedRecord{"Version2", false,
                      [](const fs::path& record, const fs::path&, const auto& registration) {
                        auto version2 = registration;
                        // save refuses this version, so the file is written directly to reach the
                        // check in load.
                        version2.version = 2;
                        writeRecord(record, version2);
                      },
                      TovelErrorCode::corruptStorage},
        RefusedRecord{"AnotherShop", false,
                      [](const fs::path& record, const fs::path&, const auto& registration) {
                        // The record is valid for its own shop but lies under the file name of the
                        // fixture's shop, so the file passes every check until load compares the
                        // siteID.
                        auto elsewhere = registration;
                        elsewhere.siteID = numberedUuid(0x99, 1);
                        writeRecord(record, elsewhere);
                      },
                      TovelErrorCode::corruptStorage}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(RemoteEnrollmentStorageTest, AFileThatIsNoRecordGivesTheDecodersError) {
  const RemoteEnrollmentStorage storage(root);
  nlohmann::json withoutTime = registration.toJson();
  withoutTime.erase("createdAt");
  // The four texts are an empty file, a value cut off, a value of the wrong type and an object
  // without createdAt. All are private files within the size limit, so they get as far as the
  // decoder, whose DecodingError is not turned into corruptStorage.
  for (const std::string& text : {std::string(), std::string("{"), std::string("[]"), encodeJson(withoutTime)}) {
    SCOPED_TRACE(text.substr(0, 20));
    writeFileText(recordPath(), text);
    EXPECT_THROW(storage.load(registration.siteID), DecodingError);
  }
}

TEST_F(RemoteEnrollmentStorageTest, AFifoInPlaceOfTheRecordIsRefusedWithoutWaitingForAWriter) {
  const RemoteEnrollmentStorage storage(root);
  ASSERT_EQ(::mkfifo(recordPath().c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer; the alarm ends a child that waits.
  ChildProcess child([&] {
    ::alarm(30);
    // The child exits with 0 for the expected error, 1 for another TovelError and 2 when load
    // returns. A child ended by the alarm does not give 0 either.
    try {
      storage.load(registration.siteID);
    } catch (const TovelError& error) {
      return error.errorCase() == TovelError::unsafeStorage ? 0 : 1;
    }
    return 2;
  });
  EXPECT_EQ(child.wait(), 0);
}

// --- a directory swapped after opening ---

TEST_F(RemoteEnrollmentStorageTest, ADirectorySwappedForALinkAfterOpeningIsNeverFollowed) {
  const RemoteEnrollmentStorage storage(root);
  storage.save(registration);
  // The real directory moves away and a link to it takes its place.
  const fs::path moved = root / "moved";
  fs::rename(directory(), moved);
  // The link leads to the genuine directory with the valid record, so an operation that followed
  // it would succeed.
  fs::create_directory_symlink(moved, directory());
  const auto before = directoryEntries(moved);

  EXPECT_TOVEL_ERROR(storage.load(registration.siteID), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(storage.save(registration), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(storage.delete_(registration.siteID), TovelError::unsafeStorage);
  // The same names show that save left no temporary file and delete_ removed nothing; the next
  // check shows that the record's text is unchanged too.
  EXPECT_EQ(directoryEntries(moved), before);
  EXPECT_EQ(readFileText(moved / RemoteEnrollmentStorage::fileName(registration.siteID)), recordText(registration));
}

TEST_F(RemoteEnrollmentStorageTest, ADirectoryThatLostItsPrivacyOrVanishedAfterOpeningIsRefused) {
  const RemoteEnrollmentStorage storage(root);
  storage.save(registration);
  // The storage was opened while the mode was still 0700, so this shows that each operation checks
  // the directory again and does not rely on the constructor's check.
  ASSERT_EQ(::chmod(directory().c_str(), 0755), 0);
  EXPECT_TOVEL_ERROR(storage.load(registration.siteID), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(storage.save(registration), TovelError::unsafeStorage);

  fs::remove_all(directory());
  EXPECT_TOVEL_ERROR(storage.load(registration.siteID), TovelError::storageUnavailable);
  // Only the constructor creates the directory. A save after its removal fails and does not bring
  // it back.
  EXPECT_TOVEL_ERROR(storage.save(registration), TovelError::storageUnavailable);
  EXPECT_FALSE(fs::exists(directory()));
}

}  // namespace
}  // namespace tovel::remotestoragetest
