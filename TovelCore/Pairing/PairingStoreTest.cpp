/*
 * Runs PairingStore against a real temporary directory and judges it by what it leaves there. A
 * typical test puts files in place behind the store's back, calls the store, then compares the
 * error, the printed diagnostic line, the bytes of pairings.json and the names in the root. Three
 * parameterised suites hold their cases as rows of lambdas: damaged ledger files, changes that
 * must be refused, and storage of the wrong type, owner, mode or link count. Bodies that need a
 * file size limit, an alarm or a separate process run in a ChildProcess and report through its
 * exit code.
 */
#include "TovelCore/Pairing/PairingStore.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Pairing/PairingStoreTesting.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/ChildProcess.h"
#include "TovelCore/testing/StorageFiles.h"
#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelCore/testing/TestPairing.h"
#include "common/FileDescriptor.h"
#include "common/testing/JsonWithNulCases.h"

namespace tovel::storetest {
namespace {

using halcyra::Uuid;
using testsupport::ChildProcess;
using testsupport::directoryEntries;
using testsupport::permissionsOf;
using testsupport::readFileText;
using testsupport::TemporaryDirectory;
using testsupport::writeFileText;

// mkdir masks its mode with the umask, so chmod sets exactly 0700 afterwards. A failed ASSERT here
// leaves only this helper; a caller that must stop has to check HasFatalFailure itself.
void makePrivateDirectory(const fs::path& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
}

// The mode is a correct 0600 whatever the umask, so the file type is the one thing left for the
// store to object to.
void makeFifo(const fs::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// Changes the owner through a descriptor opened without following a link, so a link at this path
// fails the test instead of passing its target on. Giving a file away needs root.
void giveToOtherUser(const fs::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::fchown(file.get(), otherUser, otherUser), 0);
}


// Needs ordered_json, which keeps the keys in file order; plain nlohmann::json sorts them itself
// and would hide a wrong order. The path grows on the way down, so a fault inside the member
// "registrations" is reported under "pairings.json.registrations".
void expectSortedKeys(const nlohmann::ordered_json& value, const std::string& where) {
  if (value.is_object()) {
    std::optional<std::string> previous;
    for (const auto& [key, member] : value.items()) {
      if (previous) {
        EXPECT_LT(*previous, key) << "in " << where;
      }
      previous = key;
      expectSortedKeys(member, where + "." + key);
    }
  } else if (value.is_array()) {
    // Only keys have to be sorted; array elements may come in any order and are just searched for
    // objects.
    for (const auto& element : value) expectSortedKeys(element, where + "[]");
  }
}

// --- the storage root ---

TEST_F(PairingStoreTest, CreatesTheRootAndMissingParentsPrivatelyAndStandardisesIt) {
  // "unused" is never created, so the ".." after it has to be resolved in the text of the path,
  // not by the file system. The final empty component adds a trailing slash, which must go too,
  // because fs::path treats "Client/" and "Client" as different.
  const fs::path parent = temporary.path() / "Halcyra Tovel";
  const PairingStore store(parent / "." / "unused" / ".." / "Client" / "");
  EXPECT_EQ(store.directory(), parent / "Client");
  EXPECT_EQ(permissionsOf(parent), 0700u);
  EXPECT_EQ(permissionsOf(parent / "Client"), 0700u);
  EXPECT_FALSE(fs::exists(parent / "unused"));
  // Constructing a store makes the directory and nothing in it; the lock file first appears with
  // an operation such as load.
  EXPECT_TRUE(directoryEntries(parent / "Client").empty());
}

TEST_F(PairingStoreTest, AnExistingParentKeepsItsMode) {
  // 0755 differs from the 0700 given to created directories, so a store that tightened an existing
  // parent would be noticed.
  ASSERT_EQ(::chmod(temporary.path().c_str(), 0755), 0);
  const PairingStore store(root);
  EXPECT_EQ(permissionsOf(temporary.path()), 0755u);
  EXPECT_EQ(permissionsOf(root), 0700u);
}

// The two failures have different types: trouble with a parent comes out as PlatformError with the
// errno value, trouble with the last component as a TovelError. The 300-character name is longer
// than the 255 bytes that common file systems allow.
TEST_F(PairingStoreTest, ReportsARootThatCannotBeCreated) {
  // A parent that is a file: the platform's error.
  writeFileText(temporary.path() / "file", "");
  try {
    PairingStore store(temporary.path() / "file" / "Client");
    ADD_FAILURE() << "a root under a file was created";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), posixErrorDomain);
    EXPECT_EQ(error.code(), ENOTDIR);
  }
  // The root itself: storageUnavailable.
  EXPECT_TOVEL_ERROR(PairingStore(temporary.path() / std::string(300, 'x')), TovelError::storageUnavailable);
}

// --- reading ---

TEST_F(PairingStoreTest, LoadingAFreshRootGivesTheEmptyLedgerAndCreatesOnlyTheLockFile) {
  // A missing pairings.json counts as an empty ledger, and reading does not create it. The lock
  // file stays at zero bytes because it carries no data.
  PairingStore store(root);
  EXPECT_EQ(store.load(), PairingLedger::empty());
  EXPECT_EQ(directoryEntries(root), std::set<std::string>{"ledger.lock"});
  EXPECT_EQ(permissionsOf(lockPath()), 0600u);
  EXPECT_EQ(fs::file_size(lockPath()), 0u);
}

TEST_F(PairingStoreTest, ReadsALedgerFileUpToTheSizeLimit) {
  PairingLedger ledger;
  ledger.registerShop(shop1.registration());
  const std::string text = ledgerText(ledger);
  // Guards the subtractions below: the sizes are unsigned, so a longer text would wrap round to a
  // huge padding length.
  ASSERT_LT(text.size(), PairingStore::maximumLedgerSize);
  PairingStore store(root);

  // JSON allows trailing white space, so a valid ledger can be padded to any size.
  writeFileText(ledgerPath(), text + std::string(PairingStore::maximumLedgerSize - text.size(), ' '));
  EXPECT_EQ(store.load(), ledger);

  // The same ledger with one more space is maximumLedgerSize + 1 bytes long, so the size alone can
  // cause the refusal.
  writeFileText(ledgerPath(), text + std::string(PairingStore::maximumLedgerSize + 1 - text.size(), ' '));
  EXPECT_TOVEL_ERROR(store.load(), TovelError::corruptStorage);
}

// Builds the old format out of the current one by setting the version to 1 and dropping
// "registrations". The site's invitation is entered as consumed because a site without it is
// refused as corrupt.
TEST_F(PairingStoreTest, ReadsAVersion1FileAndWritesItBackAsVersion2) {
  PairingLedger version1;
  version1.consumedInvitations.insert(shop1.invitationID);
  version1.sites.emplace(shop1.shop.siteID, shop1.pendingSiteVersion1());
  auto file = version1.toJson();
  file["version"] = 1;
  file.erase("registrations");
  PairingStore store(root);
  writeFileText(ledgerPath(), encodeJson(file));

  EXPECT_EQ(store.load(), version1);
  // Any change rewrites the whole file in the current format. Only shop2 is registered afterwards,
  // since shop1 came in as a site without a registration, so the size of 2 checked below stands
  // for a single shop.
  store.register_(shop2.registration());
  const auto written = nlohmann::json::parse(readFileText(ledgerPath()));
  EXPECT_EQ(written.at("version"), 2);
  EXPECT_EQ(written.at("registrations").size(), 2u);  // one identifier, one record
}

struct CorruptFile {
  const char* name;
  // Called inside the test with the fixture's shop1, so the table itself needs no pairing while
  // the suites are being set up.
  std::function<std::string(const TestPairing&)> text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; otherwise it would
// dump the struct as raw bytes.
void PrintTo(const CorruptFile& testCase, std::ostream* out) { *out << testCase.name; }

class CorruptLedgerFileTest : public PairingStoreTest, public ::testing::WithParamInterface<CorruptFile> {};

// Whatever the reader or the validation says, the store says corruptStorage, prints
// nothing and never writes over the file.
TEST_P(CorruptLedgerFileTest, IsCorruptStorageAndStaysUntouched) {
  const std::string text = GetParam().text(shop1);
  // Has to come before the file is written, because the constructor creates the root directory.
  PairingStore store(root);
  writeFileText(ledgerPath(), text);

  // The diagnostics switch is on here, so empty output shows that damaged content, unlike unsafe
  // storage, gets no "storage check" line.
  const auto loaded = runWithDiagnostics([&] { store.load(); });
  EXPECT_EQ(loaded.error, TovelError::corruptStorage);
  EXPECT_EQ(loaded.printed, "");

  // A change reads the stored ledger first, so it fails in the same way and must not replace the
  // damaged file with a fresh one.
  EXPECT_TOVEL_ERROR(store.register_(shop2.registration()), TovelError::corruptStorage);
  EXPECT_EQ(readFileText(ledgerPath()), text);
  EXPECT_EQ(directoryEntries(root), ledgerAndLock);
}

// Returns the JSON before it is encoded, so that a row can alter one field of an otherwise valid
// ledger.
nlohmann::json registeredLedgerJson(const TestPairing& shop) {
  PairingLedger ledger;
  ledger.registerShop(shop.registration());
  return ledger.toJson();
}

// The rows cover text that does not parse, a wrong version, records that parse but fail
// validation, and a valid ledger that is too long. Each has one defect, so a row that loads points
// to the check that was lost.
INSTANTIATE_TEST_SUITE_P(
    PairingStore, CorruptLedgerFileTest,
    ::testing::Values(
        CorruptFile{"NotJson", [](const TestPairing&) { return std::string("{\"version\":2,"); }},
        CorruptFile{"NulAndASecondObjectAfterTheLedger",
                    [](const TestPairing& shop) {
                      // Code that treated the file as a C string would stop at the NUL and see a
                      // complete ledger, so the whole length of the file has to count.
                      return halcyra::testing::followedByNulAndSecondObject(encodeJson(registeredLedgerJson(shop)));
                    }},
        CorruptFile{"Version3",
                    [](const TestPairing& shop) {
                      auto file = registeredLedgerJson(shop);
                      file["version"] = 3;
                      return encodeJson(file);
                    }},
        CorruptFile{"VersionAsText",
                    [](const TestPairing& shop) {
                      auto file = registeredLedgerJson(shop);
                      // The right number with the wrong JSON type: version 2 is accepted, the text
                      // "2" is not.
                      file["version"] = "2";
                      return encodeJson(file);
                    }},
        CorruptFile{"AlteredSignature",
                    [](const TestPairing& shop) {
                      PairingLedger ledger;
                      auto registration = shop.registration();
                      // Flipping one bit keeps the length and the layout of the record, so only
                      // verifying the signature can tell it from a good one.
                      registration.bootstrap->document.signature[0] ^= 0x01;
                      // Goes straight into the map, not through registerShop, so the altered
                      // record reaches the file whatever checks that method makes.
                      ledger.registrations.emplace(shop.shop.siteID, registration);
                      return ledgerText(ledger);
                    }},
        CorruptFile{"SiteWithoutConsumedInvitation",
                    [](const TestPairing& shop) {
                      PairingLedger ledger;
                      // Leaves out the matching entry in consumedInvitations. Every stored site
                      // must have its invitation there, and this row breaks that rule alone.
                      ledger.sites.emplace(shop.shop.siteID, shop.pendingSite());
                      return ledgerText(ledger);
                    }},
        CorruptFile{"OverTheSizeLimit",
                    [](const TestPairing& shop) {
                      const std::string text = encodeJson(registeredLedgerJson(shop));
                      return text + std::string(PairingStore::maximumLedgerSize + 1 - text.size(), ' ');
                    }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- changing ---

TEST_F(PairingStoreTest, ASuccessfulChangeLeavesTwoPrivateFilesWithSortedKeys) {
  // Registering and then accepting an invitation puts both kinds of record into the file, so the
  // key order is checked in both.
  PairingStore store(root);
  store.register_(shop1.registration());
  store.acceptInvitation(shop1.sign(shop1.invitation()), shop1.trust(), shop1.deviceID, shop1.devicePublicKey, now,
                         shop1.memberID);

  EXPECT_EQ(directoryEntries(root), ledgerAndLock);
  EXPECT_EQ(permissionsOf(ledgerPath()), 0600u);
  EXPECT_EQ(permissionsOf(lockPath()), 0600u);
  EXPECT_EQ(fs::file_size(lockPath()), 0u);
  const std::string text = readFileText(ledgerPath());
  expectSortedKeys(nlohmann::ordered_json::parse(text), "pairings.json");
  // Encoding the loaded ledger again gives the same bytes, so the file holds nothing that loading
  // drops and the format is stable from one save to the next.
  EXPECT_EQ(text, ledgerText(store.load()));
}

TEST_F(PairingStoreTest, EveryOperationIsSavedForTheNextStore) {
  PairingStore store(root);
  // Opens a new store on the same root each time, so a result that lived only in the memory of the
  // first store would not pass.
  const auto reloaded = [&] { return PairingStore(root).load(); };

  store.register_(shop1.registration());
  EXPECT_EQ(reloaded().registrations.at(shop1.shop.siteID), shop1.registration());

  // Only the name changes; the shop stays the same. A setup that leads to a different shop is
  // refused with wrongShop in the table of refused changes.
  auto renamed = shop1.shop.bootstrap();
  renamed.name = "Renamed Shop";
  store.replaceBootstrap(shop1.shop.envelope(renamed), shop1.shop.siteID);
  EXPECT_EQ(reloaded().registrations.at(shop1.shop.siteID).name, "Renamed Shop");

  store.acceptInvitation(shop1.sign(shop1.invitation()), shop1.trust(), shop1.deviceID, shop1.devicePublicKey, now,
                         shop1.memberID);
  EXPECT_EQ(reloaded().sites.at(shop1.shop.siteID), shop1.pendingSite());

  store.applyDecision(shop1.sign(shop1.decision(1, DeviceAuthorization::approved)), shop1.shop.siteID, now);
  EXPECT_EQ(reloaded().sites.at(shop1.shop.siteID), shop1.approvedSite());

  // Forgetting removes the site and the registration but keeps the invitation's identifier, so the
  // ledger still knows that this invitation was used.
  store.forget(shop1.shop.siteID);
  const PairingLedger afterForget = reloaded();
  EXPECT_TRUE(afterForget.sites.empty());
  EXPECT_TRUE(afterForget.registrations.empty());
  EXPECT_EQ(afterForget.consumedInvitations, std::set<Uuid>{shop1.invitationID});
}

struct RefusedChange {
  const char* name;
  // The ledger on disk before the change.
  std::function<PairingLedger()> stored;
  // Runs on a store opened over the stored ledger and has to throw the expected error.
  std::function<void(PairingStore&)> change;
  TovelErrorCode expected;
};

void PrintTo(const RefusedChange& testCase, std::ostream* out) { *out << testCase.name; }

class RefusedChangeTest : public PairingStoreTest, public ::testing::WithParamInterface<RefusedChange> {};

// Comparing the directory with exactly two names does two jobs: a leftover temporary file would be
// a third, and ledger.lock must have been created by the refused change, since a constructor alone
// does not make it.
TEST_P(RefusedChangeTest, LeavesTheFileByteForByteAndNoTemporaryFile) {
  writeLedgerFile(GetParam().stored());
  const std::string before = readFileText(ledgerPath());
  PairingStore store(root);

  EXPECT_TOVEL_ERROR(GetParam().change(store), GetParam().expected);
  EXPECT_EQ(readFileText(ledgerPath()), before);
  EXPECT_EQ(directoryEntries(root), ledgerAndLock);
}

// Gives the table rows their pairings, as their lambdas cannot reach the fixture's members. The
// list is built once, on first use, and numbers run from 1 to 101: pairing(1) is index 0 and
// pairing(101) index 100. For 0 the unsigned subtraction wraps and at() throws.
const TestPairing& pairing(std::uint16_t number) {
  static const std::vector<TestPairing> pairings = [] {
    std::vector<TestPairing> all;
    for (std::uint16_t n = 1; n <= 101; ++n) all.emplace_back(n);
    return all;
  }();
  return pairings.at(number - 1u);
}

// Prepares a ledger in memory. The overload for a store below passes the same arguments, so a row
// can offer an invitation to the store that its stored ledger has already consumed.
void acceptInvitation(PairingLedger& ledger, const TestPairing& shop) {
  ledger.acceptInvitation(shop.sign(shop.invitation()), shop.trust(), shop.deviceID, shop.devicePublicKey, now,
                          shop.memberID);
}

void acceptInvitation(PairingStore& store, const TestPairing& shop) {
  store.acceptInvitation(shop.sign(shop.invitation()), shop.trust(), shop.deviceID, shop.devicePublicKey, now,
                         shop.memberID);
}

// In each row the stored ledger must itself load. This matters most where corruptStorage is
// expected, because a file that was already invalid would give the same error and the change would
// never be tested.
INSTANTIATE_TEST_SUITE_P(
    PairingStore, RefusedChangeTest,
    ::testing::Values(
        RefusedChange{"ReplayedInvitation",
                      [] {
                        PairingLedger ledger;
                        acceptInvitation(ledger, pairing(1));
                        return ledger;
                      },
                      [](PairingStore& store) { acceptInvitation(store, pairing(1)); },
                      TovelErrorCode::replayedInvitation},
        RefusedChange{"StaleDecision",
                      [] {
                        PairingLedger ledger;
                        acceptInvitation(ledger, pairing(1));
                        // The stored decision and the one offered later are both built with 1; the
                        // different verdict does not make the second one newer, so it is stale.
                        ledger.applyDecision(pairing(1).sign(pairing(1).decision(1, DeviceAuthorization::approved)),
                                             pairing(1).shop.siteID, now);
                        return ledger;
                      },
                      [](PairingStore& store) {
                        store.applyDecision(pairing(1).sign(pairing(1).decision(1, DeviceAuthorization::revoked)),
                                            pairing(1).shop.siteID, now);
                      },
                      TovelErrorCode::staleDecision},
        RefusedChange{"ShopRegisteredTwice",
                      [] {
                        PairingLedger ledger;
                        ledger.registerShop(pairing(1).registration());
                        return ledger;
                      },
                      [](PairingStore& store) { store.register_(pairing(1).registration()); },
                      TovelErrorCode::invalidTransition},
        RefusedChange{"SetupLeadingElsewhere",
                      [] {
                        PairingLedger ledger;
                        ledger.registerShop(pairing(1).registration());
                        return ledger;
                      },
                      [](PairingStore& store) {
                        // The envelope is made by the same shop as in the rename that succeeds, so
                        // the refusal comes from what the setup says.
                        const auto elsewhere = pairing(1).setupsLeadingElsewhere().front().setup;
                        store.replaceBootstrap(pairing(1).shop.envelope(elsewhere), pairing(1).shop.siteID);
                      },
                      TovelErrorCode::wrongShop},
        RefusedChange{"ForgettingAnUnknownShop",
                      [] {
                        PairingLedger ledger;
                        ledger.registerShop(pairing(1).registration());
                        return ledger;
                      },
                      [](PairingStore& store) { store.forget(pairing(2).shop.siteID); },
                      TovelErrorCode::untrustedSite},
        // The operation itself passes; the validation before the write refuses.
        RefusedChange{"A101stShop",
                      [] {
                        PairingLedger ledger;
                        // Stops at 100, which is still allowed. Accepting an invitation from
                        // pairing 101 would bring in the shop that is one too many.
                        for (std::uint16_t n = 1; n <= 100; ++n) ledger.registerShop(pairing(n).registration());
                        return ledger;
                      },
                      [](PairingStore& store) { acceptInvitation(store, pairing(101)); },
                      TovelErrorCode::corruptStorage},
        RefusedChange{"A10001stInvitation",
                      [] {
                        PairingLedger ledger;
                        // Loops on the size of the set, not on a counter, so a repeated identifier
                        // could not leave the ledger short of the limit. The invitation accepted
                        // afterwards is the one above it.
                        while (ledger.consumedInvitations.size() < PairingLedger::maximumConsumedInvitations) {
                          ledger.consumedInvitations.insert(Uuid::random());
                        }
                        return ledger;
                      },
                      [](PairingStore& store) { acceptInvitation(store, pairing(1)); },
                      TovelErrorCode::corruptStorage}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(PairingStoreTest, AFailedWriteLeavesTheFileAndRemovesTheTemporaryFile) {
  PairingStore store(root);
  // The first save happens before the limit exists, so there is a good file to lose.
  store.register_(shop1.registration());
  const std::string before = readFileText(ledgerPath());

  // A file size limit below the ledger's size makes the write of the temporary file fail.
  ChildProcess child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which normally kills the process; with the
    // signal ignored, the write fails with an error the store can handle. The limit is set in the
    // child because an unprivileged process cannot raise a lowered hard limit again.
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    try {
      store.register_(shop2.registration());
    } catch (const TovelError& error) {
      // Exit code 0 means the expected error, 2 that the limit could not be set, 3 another
      // TovelError and 4 that the save went through.
      return error.errorCase() == TovelError::storageUnavailable ? 0 : 3;
    }
    return 4;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(readFileText(ledgerPath()), before);
  EXPECT_EQ(directoryEntries(root), ledgerAndLock);
}

// --- refusing unsafe storage ---

struct UnsafeStorage {
  const char* name;
  // Set for rows that call giveToOtherUser; they are skipped unless the test runs as root.
  bool changesOwner;
  // Builds the storage root (and what it holds) at root; outside is a private directory beside it.
  std::function<void(const fs::path& root, const fs::path& outside)> build;
  // The line after "storage check: " as a regular expression, given the built root.
  std::function<std::string(const fs::path& root)> diagnostic;
};

void PrintTo(const UnsafeStorage& testCase, std::ostream* out) { *out << testCase.name; }

class UnsafeStorageTest : public PairingStoreTest, public ::testing::WithParamInterface<UnsafeStorage> {};

TEST_P(UnsafeStorageTest, IsRefusedWithItsDiagnosticLine) {
  if (GetParam().changesOwner && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const fs::path outside = temporary.path() / "outside";
  makePrivateDirectory(outside);
  GetParam().build(root, outside);
  // The builders use ASSERT in helper functions, which ends the helper but not this test. Without
  // this check the store would run on half-built storage.
  ASSERT_FALSE(HasFatalFailure());

  // Construction and loading share one action because a row may be refused at either step: a bad
  // root stops the constructor, while the lock and ledger files matter only to load.
  const auto outcome = runWithDiagnostics([&] { PairingStore(root).load(); });
  EXPECT_EQ(outcome.error, TovelError::unsafeStorage);
  // regex_match has to cover the whole output, so exactly one line may be printed. The pattern is
  // made after the build because some rows read the finished directory.
  const std::string expected = "storage check: " + GetParam().diagnostic(root) + "\n";
  EXPECT_TRUE(std::regex_match(outcome.printed, std::regex(expected)))
      << "printed: " << outcome.printed << "expected: " << expected;
}

// The link count is read from the built root, not written as a constant, because many file systems
// add a link for each subdirectory and others do not.
std::string lockOpenLine(const fs::path& root, int error) {
  struct stat status {};
  ::stat(root.c_str(), &status);
  return "lock open errno=" + std::to_string(error) + " directoryLinks=" + std::to_string(status.st_nlink) +
         " exists=true";
}

// The mode is the whole st_mode in decimal, file type included: a regular file with 0600 is
// 0100600 in octal, 32768 + 384 = 33152. The errno may be any number, since these checks inspect a
// file that was opened successfully.
std::string fileLine(const std::string& mode, const std::string& uid, const std::string& links) {
  return "file mode=" + mode + " uid=" + uid + " links=" + links + " errno=[0-9]+";
}

void buildPrivateRoot(const fs::path& root) { makePrivateDirectory(root); }

// The content is a valid empty ledger, so a refusal can only come from the file that holds it.
void buildLedger(const fs::path& root) { writeFileText(root / "pairings.json", ledgerText(PairingLedger::empty())); }

INSTANTIATE_TEST_SUITE_P(
    PairingStore, UnsafeStorageTest,
    ::testing::Values(
        UnsafeStorage{"RootWithMode0755", false,
                      [](const fs::path& root, const fs::path&) {
                        // The mode is widened after the directory exists. The expected 16877 is
                        // octal 040755, that is 16384 for a directory plus 493.
                        buildPrivateRoot(root);
                        ::chmod(root.c_str(), 0755);
                      },
                      [](const fs::path&) { return "directory mode=16877 uid=" + uidText() + " errno=[0-9]+"; }},
        UnsafeStorage{"RootOfAnotherUser", true,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        // The mode stays at 0700, which gives 16384 + 448 = 16832, so the owner is
                        // the only thing wrong.
                        giveToOtherUser(root);
                      },
                      [](const fs::path&) { return std::string("directory mode=16832 uid=65534 errno=[0-9]+"); }},
        UnsafeStorage{"RootIsASymbolicLink", false,
                      [](const fs::path& root, const fs::path& outside) { fs::create_directory_symlink(outside, root); },
                      // O_DIRECTORY refuses the link before O_NOFOLLOW does.
                      [](const fs::path&) { return std::string("directory open errno=20"); }},
        UnsafeStorage{"RootIsADanglingSymbolicLink", false,
                      [](const fs::path& root, const fs::path& outside) {
                        // Gives the same line as a link to an existing directory: the link itself
                        // is refused, whether or not its target exists.
                        fs::create_directory_symlink(outside / "missing", root);
                      },
                      [](const fs::path&) { return std::string("directory open errno=20"); }},
        UnsafeStorage{"RootIsAFile", false,
                      [](const fs::path& root, const fs::path&) { writeFileText(root, ""); },
                      [](const fs::path&) { return std::string("directory open errno=20"); }},
        UnsafeStorage{"LockFileIsASymbolicLink", false,
                      [](const fs::path& root, const fs::path& outside) {
                        buildPrivateRoot(root);
                        writeFileText(outside / "lock", "");
                        // The target is a proper lock file, so the link is what is refused;
                        // opening without following it fails with ELOOP.
                        fs::create_symlink(outside / "lock", root / "ledger.lock");
                      },
                      [](const fs::path& root) { return lockOpenLine(root, ELOOP); }},
        UnsafeStorage{"LockFileIsADirectory", false,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        // Opening a directory for writing fails with EISDIR, so this row ends at
                        // the open and never reaches the check of mode, owner and links.
                        makePrivateDirectory(root / "ledger.lock");
                      },
                      [](const fs::path& root) { return lockOpenLine(root, EISDIR); }},
        UnsafeStorage{"LockFileWithASecondLink", false,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        writeFileText(root / "ledger.lock", "");
                        // Both names share one inode, so the link count is 2 while mode and owner
                        // are still right.
                        fs::create_hard_link(root / "ledger.lock", root / "other");
                      },
                      [](const fs::path&) { return fileLine("33152", uidText(), "2"); }},
        UnsafeStorage{"LockFileWithMode0644", false,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        writeFileText(root / "ledger.lock", "", 0644);
                      },
                      [](const fs::path&) { return fileLine("33188", uidText(), "1"); }},
        UnsafeStorage{"LockFileOfAnotherUser", true,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        writeFileText(root / "ledger.lock", "");
                        giveToOtherUser(root / "ledger.lock");
                      },
                      [](const fs::path&) { return fileLine("33152", "65534", "1"); }},
        UnsafeStorage{"LockFileIsAFifo", false,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        // The expected line is a file line and not a "lock open" line: the FIFO
                        // does open, and its type gives it away. 4480 is 4096 for a FIFO plus 384
                        // for 0600.
                        makeFifo(root / "ledger.lock");
                      },
                      [](const fs::path&) { return fileLine("4480", uidText(), "1"); }},
        UnsafeStorage{"LedgerIsASymbolicLink", false,
                      [](const fs::path& root, const fs::path& outside) {
                        buildPrivateRoot(root);
                        buildLedger(outside);
                        // Here the number is 40, ELOOP on Linux, because the last component is a
                        // link. The ledger behind it is valid and is still not read.
                        fs::create_symlink(outside / "pairings.json", root / "pairings.json");
                      },
                      [](const fs::path&) { return std::string("ledger open errno=40"); }},
        UnsafeStorage{"LedgerWithASecondLink", false,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        buildLedger(root);
                        fs::create_hard_link(root / "pairings.json", root / "backup.json");
                      },
                      [](const fs::path&) { return fileLine("33152", uidText(), "2"); }},
        UnsafeStorage{"LedgerReadableByTheGroup", false,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        // The group's read bit is enough for a refusal: 0640 on a regular file is
                        // 32768 + 416 = 33184.
                        buildLedger(root);
                        ::chmod((root / "pairings.json").c_str(), 0640);
                      },
                      [](const fs::path&) { return fileLine("33184", uidText(), "1"); }},
        UnsafeStorage{"LedgerOfAnotherUser", true,
                      [](const fs::path& root, const fs::path&) {
                        buildPrivateRoot(root);
                        buildLedger(root);
                        giveToOtherUser(root / "pairings.json");
                      },
                      [](const fs::path&) { return fileLine("33152", "65534", "1"); }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(PairingStoreTest, AFifoInPlaceOfTheLedgerIsRefusedAtOnce) {
  // The store is built first because it creates the root that the FIFO goes into.
  PairingStore store(root);
  makeFifo(ledgerPath());
  const fs::path printed = temporary.path() / "printed";

  // Opening a FIFO for reading waits for a writer; the alarm ends a child that waits.
  ChildProcess child([&] {
    ::alarm(30);
    // The child's output goes to a file because the parent has to read it after the child has
    // ended.
    const FileDescriptor output(::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(output.get(), STDOUT_FILENO);
    ::setenv(PairingStore::diagnosticsVariable, "1", 1);
    try {
      store.load();
    } catch (const TovelError& error) {
      // Exit code 0 is the expected refusal, 1 another TovelError and 2 a load that succeeded.
      return error.errorCase() == TovelError::unsafeStorage ? 0 : 1;
    }
    return 2;
  });
  ASSERT_EQ(child.wait(), 0);
  const std::string expected = "storage check: " + fileLine("4480", uidText(), "1") + "\n";
  EXPECT_TRUE(std::regex_match(readFileText(printed), std::regex(expected))) << readFileText(printed);

  // Nothing stays locked: the same store works once the FIFO is gone.
  fs::remove(ledgerPath());
  store.register_(shop1.registration());
  EXPECT_EQ(store.load().registrations.size(), 1u);
}

// --- the diagnostics switch ---

TEST_F(PairingStoreTest, PrintsOnlyWhenTheSwitchIsExactly1) {
  // Mode 0750 makes the constructor itself fail, so every case has a line to print, and only the
  // switch decides whether it appears. The mode shows as 16384 + 488 = 16872.
  buildPrivateRoot(root);
  ::chmod(root.c_str(), 0750);
  const struct {
    const char* value;
    bool prints;
  } cases[] = {{nullptr, false}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}, {"1", true}};
  for (const auto& c : cases) {
    // Tests for nullptr first, because building a std::string from a null pointer is undefined.
    SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("\"") + c.value + "\"");
    const auto outcome = runWithDiagnostics([&] { PairingStore store(root); }, c.value);
    // The refusal is the same in every case; the switch affects only what is printed.
    EXPECT_EQ(outcome.error, TovelError::unsafeStorage);
    if (c.prints) {
      EXPECT_TRUE(std::regex_match(outcome.printed,
                                   std::regex("storage check: directory mode=16872 uid=" + uidText() + " errno=[0-9]+\n")))
          << outcome.printed;
    } else {
      EXPECT_EQ(outcome.printed, "");
    }
  }
}

// --- concurrency ---

std::vector<ShopRegistration> registrations(std::uint16_t first, std::uint16_t last) {
  // Both ends are included: (1, 20) gives 20 shops and (21, 40) the next 20, with none in common.
  std::vector<ShopRegistration> out;
  for (std::uint16_t n = first; n <= last; ++n) out.push_back(TestPairing(n).registration());
  return out;
}

// Looks up every expected shop and then compares the totals, so a lost shop and an unexpected one
// both fail: two groups of 20 must give exactly 40 registrations. ASSERT_NE returns before an end
// iterator could be dereferenced.
void expectAllRegistered(const PairingLedger& ledger, const std::vector<std::vector<ShopRegistration>>& groups) {
  std::size_t count = 0;
  for (const auto& group : groups) {
    for (const auto& registration : group) {
      ++count;
      const auto found = ledger.registrations.find(registration.trust.siteID);
      ASSERT_NE(found, ledger.registrations.end()) << registration.trust.siteID.upperText();
      EXPECT_EQ(found->second, registration);
    }
  }
  EXPECT_EQ(ledger.registrations.size(), count);
}

TEST_F(PairingStoreTest, TwoProcessesRegisteringAtOnceKeepEveryShop) {
  PairingStore store(root);
  const auto firstHalf = registrations(1, 20);
  const auto secondHalf = registrations(21, 40);
  int startPipe[2];
  ASSERT_EQ(::pipe2(startPipe, O_CLOEXEC), 0);
  FileDescriptor startRead(startPipe[0]);
  FileDescriptor startWrite(startPipe[1]);

  // Both children wait until the parent closes the pipe, then register at the same time.
  const auto registerAll = [&](const std::vector<ShopRegistration>& group) {
    ::alarm(60);
    // Each child inherits a copy of the write end and must close it, because read reports end of
    // file only once no copy is open anywhere.
    startWrite.reset();
    char byte;
    // Nothing is ever written to the pipe. The read blocks until end of file and is repeated if a
    // signal interrupts it.
    while (::read(startRead.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    PairingStore own(root);
    // Each call reads the ledger, adds a shop and writes the file back. If two processes
    // overlapped between reading and writing, the later write would drop the other's shop.
    for (const auto& registration : group) own.register_(registration);
    return 0;
  };
  ChildProcess first([&] { return registerAll(firstHalf); });
  ChildProcess second([&] { return registerAll(secondHalf); });
  // Closes the parent's copy, the last one the children wait for. Waiting for them before this
  // line would block until their alarms went off.
  startWrite.reset();

  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  expectAllRegistered(store.load(), {firstHalf, secondHalf});
  EXPECT_EQ(directoryEntries(root), ledgerAndLock);
}

// Needs a lock that also works between two stores in one process. Classic fcntl record locks
// belong to the process and would let both threads in.
TEST_F(PairingStoreTest, TwoStoresOfOneProcessExcludeEachOther) {
  const auto firstHalf = registrations(1, 20);
  const auto secondHalf = registrations(21, 40);
  PairingStore one(root);
  PairingStore other(root);
  // An exception that leaves a thread's function ends the program, so each thread stores its own
  // in a separate slot. The slots are read only after both joins, so they need no lock.
  std::exception_ptr failures[2];
  const auto registerAll = [](PairingStore& store, const std::vector<ShopRegistration>& group,
                              std::exception_ptr& failure) {
    try {
      for (const auto& registration : group) store.register_(registration);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  // std::thread copies its arguments, so ref and cref are needed to reach these stores and slots.
  std::thread first(registerAll, std::ref(one), std::cref(firstHalf), std::ref(failures[0]));
  std::thread second(registerAll, std::ref(other), std::cref(secondHalf), std::ref(failures[1]));
  first.join();
  second.join();
  EXPECT_FALSE(failures[0]);
  EXPECT_FALSE(failures[1]);
  expectAllRegistered(one.load(), {firstHalf, secondHalf});
  EXPECT_EQ(directoryEntries(root), ledgerAndLock);
}

}  // namespace
}  // namespace tovel::storetest
