/*
 * Exercises reading a file the user chose, normalizing a typed fingerprint, and telling a remote
 * invitation from other JSON. The reading tests build real file system entries in a temporary
 * directory and compare either the returned bytes or the error code. Refusals and fingerprints are
 * table driven, so another rule usually means another row rather than another test.
 */
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelApp/ShopView/SetupFile.h"
#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TemporaryDirectory.h"

namespace tovel {
namespace {

using testsupport::TemporaryDirectory;

// The stream closes when the function returns, so the content is flushed before a test reads the
// file back. Binary mode keeps the bytes as given.
void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

halcyra::Bytes bytesOf(const std::string& text) { return halcyra::Bytes(text.begin(), text.end()); }

TEST(SetupFileTest, ReadsARegularFileOfTheUserUpToTheLimit) {
  TemporaryDirectory directory;
  const auto path = directory.path() / "shop.zqshop";
  // Exactly maximumSize bytes must still be read. With the refused row of maximumSize + 1 below,
  // this pins the limit as inclusive.
  const std::string content(setupfile::maximumSize, 'x');
  writeFile(path, content);
  ::chmod(path.c_str(), 0644);  // a file the user got need not be private
  EXPECT_EQ(setupfile::readUserFile(path), bytesOf(content));

  const auto empty = directory.path() / "empty.json";
  writeFile(empty, "");
  EXPECT_TRUE(setupfile::readUserFile(empty).empty());
}

TEST(SetupFileTest, RefusesEveryFileThatIsNotAPlainFileOfTheUser) {
  struct Case {
    const char* name;
    // Makes the entry to read at the given path; false skips the case with a message.
    std::function<bool(const std::filesystem::path& directory, const std::filesystem::path& target)> make;
  };
  const Case cases[] = {
      {"symbolic link to a good file",
       [](const auto& directory, const auto& target) {
         // The link points at a good file of the same user, so the link itself is the only reason
         // left for a refusal.
         writeFile(directory / "real.json", "{}");
         std::filesystem::create_symlink(directory / "real.json", target);
         return true;
       }},
      {"FIFO with no writer (must not hang)",
       [](const auto&, const auto& target) { return ::mkfifo(target.c_str(), 0600) == 0; }},
      {"directory", [](const auto&, const auto& target) { return std::filesystem::create_directory(target); }},
      {"hard-linked file",
       [](const auto& directory, const auto& target) {
         // The target is an ordinary small file; what sets it apart is its second name, which
         // raises its link count to 2.
         writeFile(target, "{}");
         std::filesystem::create_hard_link(target, directory / "second-name.json");
         return true;
       }},
      {"one byte over the limit",
       [](const auto&, const auto& target) {
         writeFile(target, std::string(setupfile::maximumSize + 1, 'x'));
         return true;
       }},
      {"another user's file",
       [](const auto&, const auto& target) {
         writeFile(target, "{}");
         // Only root can give a file away; elsewhere the case cannot be made.
         return ::getuid() == 0 && ::chown(target.c_str(), 65534, 65534) == 0;
       }},
      {"missing file", [](const auto&, const auto&) { return true; }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new directory for each row lets them share the name chosen.json without meeting an entry
    // left by an earlier one.
    TemporaryDirectory directory;
    const auto target = directory.path() / "chosen.json";
    // Without this skip, the row for another user's file would, under a normal account, leave a
    // readable file of the user's own, and the expected error would not come.
    if (!testCase.make(directory.path(), target)) {
      std::cout << "[ SKIPPED CASE ] " << testCase.name << ": cannot be made here\n";
      continue;
    }
    EXPECT_TOVEL_ERROR(setupfile::readUserFile(target), TovelError::unsafeStorage);
  }
}

TEST(SetupFileTest, TypedFingerprintLosesOnlySpacesAndColonsAndCase) {
  // For example, " A B : 1 2 " loses six spaces and one colon and is then lowercased to "ab12".
  // Tab, newline and hyphen stay in place, so other separators are not silently dropped.
  const struct {
    const char* typed;
    const char* normalized;
  } cases[] = {
      {"ab12cd", "ab12cd"},
      {"AB12CD", "ab12cd"},
      {"AB:12:CD", "ab12cd"},
      {"ab 12 cd", "ab12cd"},
      {" A B : 1 2 ", "ab12"},
      {"ab\t12", "ab\t12"},
      {"ab\n12", "ab\n12"},
      {"ab-12", "ab-12"},
      {"", ""},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(setupfile::normalizeTypedFingerprint(testCase.typed), testCase.normalized) << testCase.typed;
  }
}

TEST(SetupFileTest, KindProbeDecidesByTheTopLevelKindOnly) {
  EXPECT_TRUE(setupfile::isRemoteInvitation(bytesOf(R"({"kind":"halcyra-remote-invitation","other":1})")));
  EXPECT_FALSE(setupfile::isRemoteInvitation(bytesOf(R"({"kind":"something-else"})")));
  EXPECT_FALSE(setupfile::isRemoteInvitation(bytesOf(R"({"version":1})")));
  EXPECT_FALSE(setupfile::isRemoteInvitation(bytesOf(R"({"kind":null})")));
  // The matching kind sits one level down, inside "setup", and so does not count.
  EXPECT_FALSE(setupfile::isRemoteInvitation(bytesOf(R"({"setup":{"kind":"halcyra-remote-invitation"}})")));

  // A kind that is absent, null or another string answers false above; a kind of the wrong type,
  // or input that is not a JSON object, throws instead.
  for (const char* bad : {R"({"kind":7})", "[1]", "not json", ""}) {
    EXPECT_THROW(setupfile::isRemoteInvitation(bytesOf(bad)), PlatformError) << bad;
  }
}

}  // namespace
}  // namespace tovel
