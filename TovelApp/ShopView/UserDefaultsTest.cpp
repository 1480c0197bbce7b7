/*
 * Exercises the settings store on real files in a temporary directory, from plain reads and writes
 * to damaged files, links, rival processes and a writer killed halfway. Most tests build a store
 * on the fixture's directory, put the disk into some state behind its back and then check both the
 * error and what the disk holds afterwards. Child processes and injected faults reach the moments
 * inside a replacement that ordinary calls pass too quickly.
 */
#include "TovelApp/ShopView/UserDefaults.h"

#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/ChildProcess.h"
#include "TovelCore/testing/FileReplacer.h"
#include "TovelCore/testing/InjectedFileFaults.h"
#include "TovelCore/testing/StorageFiles.h"
#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelCore/testing/TestPairing.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::permissionsOf;
using testsupport::readFileText;
using testsupport::TemporaryDirectory;
using testsupport::writeFileText;

class UserDefaultsTest : public ::testing::Test {
 protected:
  // The "config" level does not exist at first, so constructing a store also has to create the
  // parent directory.
  fs::path directory() const { return temporary.path() / "config" / "halcyra-tovel"; }
  fs::path file() const { return directory() / "defaults.json"; }
  TemporaryDirectory temporary;
};

TEST_F(UserDefaultsTest, KeepsTextValuesInOnePrivateFile) {
  UserDefaults defaults(directory());
  EXPECT_EQ(permissionsOf(directory()), 0700);
  EXPECT_FALSE(defaults.string(UserDefaults::appearanceKey));
  EXPECT_FALSE(fs::exists(file())) << "reading writes nothing";

  // The same id serves for both key forms below, since only the prefix differs.
  const auto site = testsupport::numberedUuid(0x51, 1);
  defaults.set(UserDefaults::appearanceKey, "dark");
  defaults.set(UserDefaults::shopDeviceKey(site), "0A0B0C0D-0000-4000-8000-000000000001");
  EXPECT_EQ(defaults.string("halcyra-tovel-appearance"), "dark");
  EXPECT_EQ(UserDefaults::shopDeviceKey(site), "halcyra-tovel-shop-device-" + site.lowerText());
  EXPECT_EQ(UserDefaults::setupDeviceKey(site), "halcyra-tovel-setup-device-" + site.lowerText());
  EXPECT_EQ(permissionsOf(file()), 0600);
  // The exact bytes are compared: no spaces, and keys in map order, so "...appearance" comes
  // before "...shop-device".
  EXPECT_EQ(readFileText(file()),
            "{\"halcyra-tovel-appearance\":\"dark\",\"" + UserDefaults::shopDeviceKey(site) +
                "\":\"0A0B0C0D-0000-4000-8000-000000000001\"}");

  // Another store on the same file sees the values, and changes only its key.
  UserDefaults other(directory());
  // The first store reads the file anew on each call, so it sees these changes without being told.
  other.set(UserDefaults::appearanceKey, "light");
  other.remove(UserDefaults::shopDeviceKey(site));
  EXPECT_EQ(defaults.all(), (std::map<std::string, std::string>{{"halcyra-tovel-appearance", "light"}}));
  // The lock file stays after the last write; removing it would let two writers lock different
  // files under one name.
  EXPECT_EQ(testsupport::directoryEntries(directory()), (std::set<std::string>{"defaults.json", "defaults.lock"}))
      << "no temporary file left";
}

TEST_F(UserDefaultsTest, ProcessesWritingAtOnceLoseNoKey) {
  // The seed makes the children start from an existing record, and it must survive all their
  // rewrites.
  UserDefaults(directory()).set("seed", "0");
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int child = 0; child < 4; ++child) {
    children.push_back(std::make_unique<ChildProcess>([&, child] {
      UserDefaults defaults(directory());
      // Each child writes keys of its own, so a lost update shows up as a missing key and cannot
      // be hidden by another child's write.
      for (int i = 0; i < 25; ++i) defaults.set("key-" + std::to_string(child) + "-" + std::to_string(i), "v");
      return 0;
    }));
  }
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  // Four children with 25 keys each, plus the seed, make 101.
  EXPECT_EQ(UserDefaults(directory()).all().size(), 101u);
}

TEST_F(UserDefaultsTest, AFileThatIsNotPrivateOrNotTextValuesIsRefusedAndLeftAlone) {
  UserDefaults defaults(directory());
  struct Case {
    std::string what;
    std::string text;
    mode_t mode;
    TovelErrorCode error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"a\":", 0600, TovelError::corruptStorage},
      {"not an object", "[\"a\"]", 0600, TovelError::corruptStorage},
      {"a value that is not text", "{\"a\":1}", 0600, TovelError::corruptStorage},
      {"readable by others", "{\"a\":\"b\"}", 0644, TovelError::unsafeStorage},
      {"larger than 64 KiB", "{\"a\":\"" + std::string(65536, 'x') + "\"}", 0600, TovelError::unsafeStorage},
  };
  // One store meets all the cases in turn, which works because no earlier file is remembered.
  for (const auto& c : cases) {
    writeFileText(file(), c.text, c.mode);
    EXPECT_TOVEL_ERROR(defaults.string("a"), c.error);
    // set reads the record before it edits, so it meets the same error as the lookup and never
    // gets as far as writing.
    EXPECT_TOVEL_ERROR(defaults.set("a", "c"), c.error);
    EXPECT_EQ(readFileText(file()), c.text) << c.what;
  }

  fs::remove(file());
  // The link is made before its target exists; the target then gets valid JSON and can only be
  // refused for being reached through a link.
  fs::create_symlink(temporary.path() / "elsewhere.json", file());
  writeFileText(temporary.path() / "elsewhere.json", "{}");
  EXPECT_TOVEL_ERROR(defaults.string("a"), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(defaults.set("a", "c"), TovelError::unsafeStorage);
  EXPECT_EQ(readFileText(temporary.path() / "elsewhere.json"), "{}") << "a link is never followed";

  fs::remove(file());
  // The map is encoded and measured before any file is written: 70000 characters exceed the 65536
  // allowed, so not even a first record appears.
  EXPECT_TOVEL_ERROR(defaults.set("a", std::string(70000, 'x')), TovelError::invalidConfiguration);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UserDefaultsTest, AHardLinkedFileIsRefused) {
  UserDefaults defaults(directory());
  defaults.set("a", "b");
  // The second name raises the link count to two, while the owner, mode and content stay valid;
  // the count alone causes the refusal.
  fs::create_hard_link(file(), temporary.path() / "planted.json");
  EXPECT_TOVEL_ERROR(defaults.string("a"), TovelError::unsafeStorage);
  EXPECT_TOVEL_ERROR(defaults.set("a", "c"), TovelError::unsafeStorage);
}

// A reader can open the file just before another process renames a new one over it:
// it then holds the old file, whose only link the rename took away.
TEST_F(UserDefaultsTest, ReadsWhileAnotherWriterReplacesTheFileSeeTheOldOrTheNewValues) {
  UserDefaults defaults(directory());
  defaults.set("a", "old");
  std::uint64_t failures = 0;
  std::string firstFailure;
  {
    testsupport::FileReplacer replacer(file(), {"{\"a\":\"new\"}", "{\"a\":\"old\"}"});
    // Without this wait many of the reads could be over before the first replacement, and would
    // prove nothing.
    replacer.awaitFirstReplacement();
    // The window between opening and checking the file is very short, so it takes many reads to
    // hit it.
    for (int read = 0; read < 100000; ++read) {
      try {
        const auto value = defaults.string("a");
        if (value != "old" && value != "new") throw std::runtime_error("read " + value.value_or("nothing"));
      } catch (const std::exception& error) {
        // Failures are counted and only the first text is kept, so a broken reader gives one
        // message and not thousands.
        if (failures++ == 0) firstFailure = error.what();
      }
    }
  }
  EXPECT_EQ(failures, 0u) << "first: " << firstFailure;
}

// A writer held up inside its rename, after the old file lost its link and before the name
// leads to the new one, makes every open meet the unlinked old file.
TEST_F(UserDefaultsTest, AReadDuringAStalledReplaceSeesTheOldValue) {
  UserDefaults defaults(directory());
  defaults.set("a", "old");
  const testsupport::InjectedFileFault unlinked(testsupport::FileFault::unlinkedFile);
  EXPECT_EQ(defaults.string("a"), "old");
}

TEST_F(UserDefaultsTest, AWriteKilledBeforeItsRenameLeavesNoTemporaryFileAfterTheNextWrite) {
  UserDefaults defaults(directory());
  defaults.set("a", "before");
  // Not of our naming: the next write must leave these alone.
  const std::set<std::string> foreign = {".defaults-notes", ".defaults-" + halcyra::Uuid::random().lowerText()};
  // Both names start with the store's temporary prefix, so a cleanup that matched the prefix alone
  // would delete them.
  for (const auto& name : foreign) writeFileText(directory() / name, "x");

  ChildProcess writer([&] {
    // The fault is set up inside the child, so the parent's own writes later run to their end.
    const testsupport::InjectedFileFault stalled(testsupport::FileFault::stalledFileSync);
    UserDefaults(directory()).set("a", "killed");
    return 0;
  });
  int status = 0;
  // WUNTRACED makes waitpid return when the child stops; without it the call would wait for an
  // exit that does not come.
  ASSERT_EQ(::waitpid(writer.pid(), &status, WUNTRACED), writer.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << "the writer stops in the sync of its temporary file";
  // The five are the data file, the lock file, the two foreign files and the writer's temporary
  // one.
  ASSERT_EQ(testsupport::directoryEntries(directory()).size(), 5u) << "its temporary file is there";
  ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(writer.wait(), 128 + SIGKILL);

  // The kernel drops the flock of a killed process, so this write is not blocked; it clears the
  // leftover before writing its own file.
  defaults.set("a", "after");
  EXPECT_EQ(defaults.string("a"), "after");
  auto expected = foreign;
  expected.insert({"defaults.json", "defaults.lock"});
  EXPECT_EQ(testsupport::directoryEntries(directory()), expected);
}

TEST_F(UserDefaultsTest, ADirectoryOthersMayEnterIsRefused) {
  fs::create_directories(directory());
  // The mode is set explicitly because the one create_directories gives depends on the umask.
  ASSERT_EQ(::chmod(directory().c_str(), 0755), 0);
  EXPECT_TOVEL_ERROR(UserDefaults{directory()}, TovelError::unsafeStorage);
}

TEST_F(UserDefaultsTest, ObserversHearOfEachChangeByKey) {
  UserDefaults defaults(directory());
  std::vector<std::string> heard;
  auto subscription = defaults.onChange([&](const std::string& key) { heard.push_back(key); });
  defaults.set(UserDefaults::appearanceKey, "dark");
  defaults.set(UserDefaults::appearanceKey, "dark");  // no change
  defaults.remove("never-set");                       // no change
  defaults.remove(UserDefaults::appearanceKey);
  // Of the four calls only the first set and the last remove changed the record, so the key is
  // heard twice.
  EXPECT_EQ(heard, (std::vector<std::string>{"halcyra-tovel-appearance", "halcyra-tovel-appearance"}));
  // Assigning an empty subscription drops the old one, and the observer with it; the next set goes
  // unheard.
  subscription = {};
  defaults.set("other", "x");
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(UserDefaultsTest, TheDefaultDirectoryFollowsTheXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  EXPECT_EQ(UserDefaults::defaultDirectory(), fs::path("/srv/config/halcyra-tovel"));
  // The variable belongs to the whole process, so later tests need it back, or unset if it was
  // unset before.
  if (before) {
    ::setenv("XDG_CONFIG_HOME", before->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace tovel
