/*
 * Runs the profile store against real files in a temporary directory. Most tests save one or two
 * profiles, spoil a file, the directory or a system call from outside the store, and then check
 * both the error and what is left on disk. Where a single file is spoiled, a second, sound profile
 * lies beside it to show that the listing goes on. The parameterized suites run one test body over
 * a table of such cases, and the last fixture checks the default path by changing environment
 * variables.
 */
#include "TovelMac/SystemTunnelClient/ProfileStore/VpnProfileStore.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/InjectedFileFaults.h"
#include "TovelCore/testing/StorageFiles.h"
#include "TovelCore/testing/TemporaryDirectory.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using testsupport::directoryEntries;
using testsupport::FileFault;
using testsupport::InjectedFileFault;
using testsupport::permissionsOf;
using testsupport::readFileText;
using testsupport::writeFileText;

// The cases that use it run as root, so it only has to differ from root's own identifier.
constexpr uid_t otherUser = 65534;

halcyra::Bytes bytesOf(std::string_view text) { return halcyra::Bytes(text.begin(), text.end()); }

// Fills every optional part and uses both integer and bytes values, so a round trip covers them.
// Each call gets a random identifier and so a file of its own; creationOrder stays 0 until the
// first save.
VpnProfile shopProfile(std::string_view shopName) {
  auto profile = VpnProfile::make();
  profile.localizedDescription = "Halcyra · " + std::string(shopName);
  profile.enabled = true;
  profile.protocol = TunnelProviderProtocol{
      .providerBundleIdentifier = "com.halcyra.tovel.tunnel",
      .serverAddress = "shop.example:51820",
      .providerConfiguration =
          ProviderConfiguration{
              {"version", std::int64_t{3}},
              {"lifecycleVersion", std::int64_t{2}},
              {"profile", bytesOf(R"({"site":{}})")},
          },
  };
  return profile;
}

// The store's path lies three levels below the temporary directory and is not created here, so
// building the store has to create all three.
class VpnProfileStoreTest : public ::testing::Test {
 protected:
  fs::path directory() const { return temporary.path() / "config" / "halcyra-tovel" / "vpn-profiles"; }
  fs::path fileOf(const VpnProfile& profile) const { return directory() / VpnProfileStore::fileName(profile.id); }

  testsupport::TemporaryDirectory temporary;
};

TEST_F(VpnProfileStoreTest, CreatesPrivateDirectoriesAndPrivateFiles) {
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  EXPECT_EQ(permissionsOf(directory()), 0700);
  // The parent must be private as well. The level above it, "config", is left out, since the store
  // creates that one with the usual mode.
  EXPECT_EQ(permissionsOf(directory().parent_path()), 0700);
  EXPECT_EQ(permissionsOf(fileOf(saved)), 0600);
  // The profile's file is the only entry, so the save has left no temporary file behind.
  EXPECT_EQ(directoryEntries(directory()), std::set<std::string>{saved.id.upperText() + ".json"});
}

// Bytes, an integer and a text of the same look must each come back as what they were.
TEST_F(VpnProfileStoreTest, ProviderConfigurationValuesKeepTheirTypes) {
  const VpnProfileStore store(directory());
  auto profile = shopProfile("Harbour");
  // The first three values look alike as text and differ only in type. The negative one is -(2^53
  // + 1), which a double cannot hold: a detour through floating point would bring back
  // -9007199254740992.
  profile.protocol->providerConfiguration = ProviderConfiguration{
      {"integer", std::int64_t{2}},
      {"text", std::string("2")},
      {"bytes", bytesOf("2")},
      {"empty bytes", halcyra::Bytes{}},
      {"empty text", std::string()},
      {"negative", std::int64_t{-9007199254740993}},
  };
  const auto saved = store.save(profile);

  const auto reloaded = store.reload(profile.id);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, saved);
  const auto& configuration = *reloaded->protocol->providerConfiguration;
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(configuration.at("integer")));
  EXPECT_TRUE(std::holds_alternative<std::string>(configuration.at("text")));
  EXPECT_TRUE(std::holds_alternative<halcyra::Bytes>(configuration.at("bytes")));
  // Variants that hold different alternatives are unequal whatever their content, so these two
  // checks fail if a type was lost on the way.
  EXPECT_NE(configuration.at("integer"), configuration.at("text"));
  EXPECT_NE(configuration.at("bytes"), configuration.at("text"));

  // The file is read as well, because a round trip would pass with any format on which writing and
  // reading agree. The text "2" is the single byte 0x32, which is Mg== in base64.
  const std::string text = readFileText(fileOf(saved));
  EXPECT_NE(text.find(R"("integer":{"int":2})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("bytes":{"data":"Mg=="})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("text":{"text":"2"})"), std::string::npos) << text;
}

// One profile has no protocol at all, the other a protocol with both optional fields empty. An
// absent part that came back as a present but empty one would make the comparison fail.
TEST_F(VpnProfileStoreTest, ProfileWithoutProtocolOrOptionalFieldsRoundTrips) {
  const VpnProfileStore store(directory());
  auto bare = VpnProfile::make();
  auto noIdentifier = shopProfile("Quay");
  noIdentifier.protocol->providerBundleIdentifier.reset();
  noIdentifier.protocol->providerConfiguration.reset();
  for (const auto& profile : {bare, noIdentifier}) {
    const auto saved = store.save(profile);
    // Compared with the returned copy, since the profile passed in still has creationOrder 0.
    EXPECT_EQ(store.reload(profile.id), saved);
  }
}

TEST_F(VpnProfileStoreTest, LoadAllListsInCreationOrderAndRemoveForgetsOne) {
  const VpnProfileStore store(directory());
  const auto first = store.save(shopProfile("First"));
  const auto second = store.save(shopProfile("Second"));
  auto third = store.save(shopProfile("Third"));

  // Writing an earlier profile again keeps its place.
  auto rewritten = first;
  rewritten.enabled = false;
  rewritten.protocol->serverAddress = "moved.example:51820";
  // first came from save, so its creationOrder is already set and this write must not draw a new
  // one.
  rewritten = store.save(rewritten);
  EXPECT_EQ(rewritten.creationOrder, first.creationOrder);

  // The file names are random identifiers, so this order has to come from creationOrder and not
  // from the names.
  EXPECT_EQ(store.loadAll().profiles, (std::vector<VpnProfile>{rewritten, second, third}));

  store.remove(second.id);
  EXPECT_EQ(store.reload(second.id), std::nullopt);
  EXPECT_EQ(store.loadAll().profiles, (std::vector<VpnProfile>{rewritten, third}));
  // The file is already gone; unlinkat reports ENOENT, which remove accepts.
  EXPECT_NO_THROW(store.remove(second.id));

  // A second store over the same directory reads the same.
  EXPECT_EQ(VpnProfileStore(directory()).loadAll().profiles, (std::vector<VpnProfile>{rewritten, third}));
}

// Each added file holds "{", which cannot be decoded. An empty skipped list therefore shows that
// they were passed over by name alone. The last one is the saved profile's own identifier in lower
// case, so the exact spelling counts.
TEST_F(VpnProfileStoreTest, LoadAllSkipsTemporaryAndForeignNames) {
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  writeFileText(directory() / ".write-5B1E0C8A-0000-4000-8000-000000000000", "{");
  writeFileText(directory() / "notes.txt", "{");
  writeFileText(directory() / (saved.id.lowerText() + ".json"), "{");
  const auto listing = store.loadAll();
  EXPECT_EQ(listing.profiles, std::vector<VpnProfile>{saved});
  EXPECT_TRUE(listing.skipped.empty());
}

TEST_F(VpnProfileStoreTest, EmptyDirectoryHasNoProfiles) {
  const VpnProfileStore store(directory());
  EXPECT_TRUE(store.loadAll().profiles.empty());
  // An unknown identifier gives an empty result, not an error.
  EXPECT_EQ(store.reload(halcyra::Uuid::random()), std::nullopt);
}

// The spoiled file is named and kept; the sound profile beside it still loads.
void expectSkippedBesideASoundOne(const VpnProfileStore& store, const VpnProfile& spoiled, const VpnProfile& sound) {
  const auto listing = store.loadAll();
  EXPECT_EQ(listing.profiles, std::vector<VpnProfile>{sound});
  EXPECT_EQ(listing.skipped, std::vector<std::string>{VpnProfileStore::fileName(spoiled.id)});
  std::error_code error;
  // symlink_status looks at the entry itself and does not follow it, so a link put in the file's
  // place counts as still there.
  EXPECT_TRUE(fs::exists(fs::symlink_status(store.directory() / VpnProfileStore::fileName(spoiled.id), error)));
}

// One way to damage a record: text receives the saved profile and returns what its file shall hold
// instead, and error is what a direct read must then throw.
struct CorruptRecord {
  const char* name;
  std::function<std::string(const VpnProfile&)> text;
  std::optional<TovelErrorCode> error;  // none: a decoding error
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of its raw bytes.
void PrintTo(const CorruptRecord& testCase, std::ostream* out) { *out << testCase.name; }

class CorruptRecordTest : public VpnProfileStoreTest, public ::testing::WithParamInterface<CorruptRecord> {};

TEST_P(CorruptRecordTest, IsSkippedInTheListingAndAClearErrorWhenReadByItself) {
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  const auto sound = store.save(shopProfile("Quay"));
  writeFileText(fileOf(saved), GetParam().text(saved));
  const auto check = [&](const std::function<void()>& read) {
    if (GetParam().error) {
      EXPECT_TOVEL_ERROR(read(), *GetParam().error);
    } else {
      // A decoding error carries no TovelError code here, so its type and a message that is not
      // empty are what is checked. An exception of another type leaves the handler and fails the
      // test.
      try {
        read();
        ADD_FAILURE() << "no error";
      } catch (const DecodingError& error) {
        EXPECT_NE(std::string(error.what()), "");
      }
    }
  };
  expectSkippedBesideASoundOne(store, saved, sound);
  check([&] { store.reload(saved.id); });
}

// Swaps only the value of "version", normally {"int":3}, for the given JSON. The rest of the
// record stays sound, so the refusal can come only from that value.
std::string withValue(const VpnProfile& profile, const std::string& value) {
  auto json = profile.toJson();
  json["protocol"]["providerConfiguration"]["version"] = nlohmann::json::parse(value);
  return json.dump();
}

// UntypedValue (a bare 3) and TwoTypes fail the test for an object with one member. UnknownType
// passes it but matches none of the three type keys. BadBase64 is "Mg" without the padding that
// "Mg==" has. AnotherProfilesId decodes without error and is refused only because its identifier
// does not give the file's name, hence the one case with a TovelError code.
INSTANTIATE_TEST_SUITE_P(
    Records, CorruptRecordTest,
    ::testing::Values(
        CorruptRecord{"NotJson", [](const VpnProfile&) { return std::string("{\"id\":"); }, std::nullopt},
        CorruptRecord{"Empty", [](const VpnProfile&) { return std::string(); }, std::nullopt},
        CorruptRecord{"MissingEnabled",
                      [](const VpnProfile& profile) {
                        auto json = profile.toJson();
                        // The struct defaults enabled to false, yet a record without it must be
                        // refused and not read as a disabled profile.
                        json.erase("enabled");
                        return json.dump();
                      },
                      std::nullopt},
        CorruptRecord{"UntypedValue", [](const VpnProfile& p) { return withValue(p, "3"); }, std::nullopt},
        CorruptRecord{"TwoTypes", [](const VpnProfile& p) { return withValue(p, R"({"int":3,"text":"3"})"); },
                      std::nullopt},
        CorruptRecord{"UnknownType", [](const VpnProfile& p) { return withValue(p, R"({"real":3.0})"); },
                      std::nullopt},
        CorruptRecord{"BadBase64", [](const VpnProfile& p) { return withValue(p, R"({"data":"Mg"})"); },
                      std::nullopt},
        CorruptRecord{"AnotherProfilesId",
                      [](const VpnProfile& profile) {
                        auto json = profile.toJson();
                        json["id"] = halcyra::Uuid::random().upperText();
                        return json.dump();
                      },
                      TovelError::corruptStorage}));

TEST_F(VpnProfileStoreTest, SymbolicLinkInPlaceOfTheDirectoryIsRefused) {
  const fs::path outside = temporary.path() / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  fs::create_directories(directory().parent_path());
  fs::create_directory_symlink(outside, directory());
  EXPECT_TOVEL_ERROR(VpnProfileStore{directory()}, TovelError::unsafeStorage);
}

// The directory swapped for a link after the store checked it.
TEST_F(VpnProfileStoreTest, DirectorySwappedForALinkIsRefusedByEveryOperation) {
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  const fs::path moved = temporary.path() / "moved";
  fs::rename(directory(), moved);
  // The link leads to the very directory the store made, with its mode and owner unchanged. Only
  // the refusal to follow a link can stop the operations below.
  fs::create_directory_symlink(moved, directory());

  EXPECT_TOVEL_ERROR(store.loadAll(), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(store.reload(saved.id), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(store.save(shopProfile("Quay")), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(store.remove(saved.id), TovelError::unsafeStorage);
  // Neither the save nor the remove has reached the real directory through the link.
  EXPECT_EQ(directoryEntries(moved), std::set<std::string>{VpnProfileStore::fileName(saved.id)});
}

TEST_F(VpnProfileStoreTest, SymbolicLinkInPlaceOfAProfileIsRefused) {
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  const auto sound = store.save(shopProfile("Quay"));
  const fs::path outside = temporary.path() / "outside.json";
  fs::rename(fileOf(saved), outside);
  // The link's target is the saved record itself, moved but otherwise unchanged, so the link is
  // the only reason to refuse it.
  fs::create_symlink(outside, fileOf(saved));
  expectSkippedBesideASoundOne(store, saved, sound);
  EXPECT_TOVEL_ERROR(store.reload(saved.id), TovelError::unsafeStorage);
}

// One way to spoil a path in place. needsRoot marks the cases that give the path to another user,
// which an ordinary user may not do.
struct RefusedFile {
  const char* name;
  bool needsRoot;
  std::function<void(const fs::path&)> spoil;
};

void PrintTo(const RefusedFile& testCase, std::ostream* out) { *out << testCase.name; }

class RefusedFileTest : public VpnProfileStoreTest, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedFileTest, IsSkippedInTheListingAndRefusedWhenReadByItself) {
  // Skipping keeps a run without root from counting the case as passed.
  if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  const auto sound = store.save(shopProfile("Quay"));
  // A failed ASSERT inside spoil ends only that function. The test goes on, and the checks below
  // fail too, because the file is not spoiled as they expect.
  GetParam().spoil(fileOf(saved));
  expectSkippedBesideASoundOne(store, saved, sound);
  EXPECT_TOVEL_ERROR(store.reload(saved.id), TovelError::unsafeStorage);
}

// 0640 and 0604 each add a single read bit to the 0600 of a saved file, one for the group and one
// for others. SecondHardLink puts the second name one level above the profile directory, so the
// listing still sees one entry and only the link count gives the case away.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    ::testing::Values(
        RefusedFile{"GroupReadable", false, [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0640), 0); }},
        RefusedFile{"OthersReadable", false, [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0604), 0); }},
        RefusedFile{"SecondHardLink", false,
                    [](const fs::path& file) { fs::create_hard_link(file, file.parent_path().parent_path() / "copy"); }},
        RefusedFile{"Directory", false,
                    [](const fs::path& file) {
                      // The name stays that of a profile, so the entry passes the name test and
                      // must be refused for what it is.
                      fs::remove(file);
                      fs::create_directory(file);
                    }},
        RefusedFile{"Fifo", false,
                    [](const fs::path& file) {
                      // Opening a FIFO for reading normally waits for a writer, and there is none
                      // here. The case also shows that the store does not hang on such an entry.
                      fs::remove(file);
                      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                    }},
        RefusedFile{"AnotherOwner", true,
                    [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), otherUser, otherUser), 0); }},
        RefusedFile{"TooLarge", false,
                    [](const fs::path& file) {
                      // One byte over the limit. Blanks alone are no JSON either, so getting
                      // unsafeStorage and not a decoding error shows that the size is judged
                      // before the content.
                      writeFileText(file, std::string(VpnProfileStore::maximumRecordSize + 1, ' '));
                    }}));

// The same shape of case: a directory spoiled in place.
using RefusedDirectory = RefusedFile;

class RefusedDirectoryTest : public VpnProfileStoreTest, public ::testing::WithParamInterface<RefusedDirectory> {};

TEST_P(RefusedDirectoryTest, IsRefusedWhenOpenedAndByEveryOperation) {
  if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  GetParam().spoil(directory());
  // The first store was built while the directory was still sound. Its calls below therefore show
  // that the check is made at each opening, while this line covers the constructor.
  EXPECT_TOVEL_ERROR(VpnProfileStore{directory()}, TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(store.loadAll(), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(store.save(shopProfile("Quay")), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(store.remove(saved.id), TovelError::unsafeStorage);
}

// 0750 opens the directory to the group for reading and searching. Root could still use a
// directory that belongs to another user, so in AnotherOwner only a check of the owner can refuse
// it.
INSTANTIATE_TEST_SUITE_P(
    Directories, RefusedDirectoryTest,
    ::testing::Values(
        RefusedDirectory{"GroupReadable", false,
                         [](const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0750), 0); }},
        RefusedDirectory{"AnotherOwner", true,
                         [](const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), otherUser, otherUser), 0); }}));

TEST_F(VpnProfileStoreTest, FailedWriteLeavesTheOldProfileAndNoTemporaryFile) {
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  const std::string before = readFileText(fileOf(saved));
  auto changed = saved;
  changed.protocol->serverAddress = "moved.example:51820";
  // The two faults strike at different stages of the replacement: when the new content is flushed,
  // and when the finished temporary file should take the old one's name. The old record must
  // outlive both.
  for (const FileFault fault : {FileFault::fileSync, FileFault::rename}) {
    SCOPED_TRACE(testsupport::faultName(fault));
    {
      // The inner block ends the fault before the file is read back.
      const InjectedFileFault failing(fault);
      EXPECT_TOVEL_ERROR(store.save(changed), TovelError::storageUnavailable);
    }
    EXPECT_EQ(readFileText(fileOf(saved)), before);
    // A single entry means that the temporary file was cleared away after the failure.
    EXPECT_EQ(directoryEntries(directory()), std::set<std::string>{VpnProfileStore::fileName(saved.id)});
    EXPECT_EQ(store.reload(saved.id), saved);
  }
}

// A file that grows past the limit after fstat is refused like one too large from the start.
TEST_F(VpnProfileStoreTest, FileLargerThanItsStatedSizeIsRefused) {
  const VpnProfileStore store(directory());
  const auto saved = store.save(shopProfile("Harbour"));
  writeFileText(fileOf(saved), std::string(VpnProfileStore::maximumRecordSize + 1, ' '));
  // With the stated size too small, a test of that size alone would let the file through; only
  // counting the bytes really read can refuse it.
  const InjectedFileFault understated(FileFault::understatedSize);
  EXPECT_TOVEL_ERROR(store.reload(saved.id), TovelError::unsafeStorage);
}

TEST_F(VpnProfileStoreTest, OversizedProfileIsNotWritten) {
  const VpnProfileStore store(directory());
  auto profile = shopProfile("Harbour");
  // In base64, 65536 bytes become 87384 characters, so this value alone takes the record over the
  // limit. insert_or_assign is needed because the key already exists and a plain insert would keep
  // the old value.
  profile.protocol->providerConfiguration->insert_or_assign(
      "profile", halcyra::Bytes(VpnProfileStore::maximumRecordSize, 0x41));
  EXPECT_TOVEL_ERROR(store.save(profile), TovelError::invalidConfiguration);
  // save tests the size before it opens the directory, so not even a temporary file appears.
  EXPECT_TRUE(directoryEntries(directory()).empty());
}

// The environment belongs to the whole process, so both variables are recorded before each test
// and put back after it, even when an assertion has failed.
class DefaultDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      // The value is copied, because a later setenv may overwrite the text that getenv points to.
      // An unset variable is kept as an empty optional.
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      // A variable that was unset is removed again and not set to an empty text, which other code
      // could tell apart.
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(DefaultDirectoryTest, FollowsTheXdgConfigDirectory) {
  ::setenv("HOME", "/home/ada", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  // HOME is set too, so this shows that an absolute XDG_CONFIG_HOME wins over it.
  EXPECT_EQ(VpnProfileStore::defaultDirectory(), fs::path("/srv/config/halcyra-tovel/vpn-profiles"));
  // A relative value is ignored, as the base directory rules say.
  ::setenv("XDG_CONFIG_HOME", "config", 1);
  EXPECT_EQ(VpnProfileStore::defaultDirectory(), fs::path("/home/ada/.config/halcyra-tovel/vpn-profiles"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(VpnProfileStore::defaultDirectory(), fs::path("/home/ada/.config/halcyra-tovel/vpn-profiles"));
  ::unsetenv("HOME");
  // With both variables gone there is nothing to build the path on, and an error is expected in
  // place of a relative path.
  EXPECT_TOVEL_ERROR(VpnProfileStore::defaultDirectory(), TovelError::storageUnavailable);
}

}  // namespace
}  // namespace tovel
