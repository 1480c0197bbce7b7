// Installs made for real, in a root-owned prefix of the test's own, signed with the
// build's test vendor key by the signing tool.
#include "TovelMac/SystemTunnelClient/BuildTrust/TrustedInstallation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelMac/SystemTunnelClient/BuildTrust/testing/TrustedTestDirectory.h"
#include "common/Base64.h"
#include "common/Ed25519.h"
#include "host/testing/Netns.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;

constexpr const char* ourIdentifier = "com.halcyra.tovel";

// Truncating an existing file keeps its owner and mode, so rewriting the executable or its
// signature changes nothing but the bytes.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Builds a complete, valid install for each test: a directory tree, a 0755 script and the
// signature beside it. Tests then spoil one thing at a time.
class TrustedInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs are made root-owned: needs root";
    if (std::string(TOVEL_VENDOR_TEST_KEY).empty()) GTEST_SKIP() << "a packager's vendor key is built in";
    directory_ = std::make_unique<testing::TrustedTestDirectory>("trust");
    base_ = directory_->path();
    bin_ = base_ / "prefix" / "bin";
    fs::create_directories(bin_);
    // Set explicitly because the modes that create_directories gives depend on the umask.
    for (auto directory : {base_ / "prefix", bin_}) ::chmod(directory.c_str(), 0755);
    executable_ = bin_ / "halcyra-tovel";
    writeFile(executable_, "#!/bin/sh\necho signed build\n");
    ::chmod(executable_.c_str(), 0755);
    // Signing comes last, as the signature covers the bytes just written.
    sign(executable_);
  }
  void TearDown() override { directory_.reset(); }

  static void sign(const fs::path& file) {
    const std::string tool = std::string(TOVEL_SOURCE_PATH) + "/tools/sign";
    ASSERT_EQ(engine::testing::runProgram({tool, TOVEL_VENDOR_TEST_KEY, "test-install", file.string()}), 0);
  }

  std::unique_ptr<testing::TrustedTestDirectory> directory_;
  fs::path base_;
  fs::path bin_;
  fs::path executable_;
};

TEST_F(TrustedInstallationTest, OnlyARootOwnedUnwritableInstallSignedWithTheVendorKeyIsTrusted) {
  // The unspoiled install must pass first; otherwise the refusals below could all come from a
  // broken setup.
  EXPECT_TRUE(isSignedBuild(ourIdentifier, executable_, VendorKey::builtIn()));

  const auto otherKey = halcyra::ed25519::SigningKey::generate();
  const auto otherPublic = otherKey.publicKey();
  struct Case {
    const char* name;
    std::function<void()> change;
    // The defaults are the valid identifier and key, so a case that names only a change differs
    // from a good install in that change alone.
    std::optional<std::string> identifier = std::string(ourIdentifier);
    VendorKey key = VendorKey::builtIn();
  };
  const Case cases[] = {
      {"executable owned by another user", [&] { ::chown(executable_.c_str(), 65534, 65534); }},
      {"executable writable by its group", [&] { ::chmod(executable_.c_str(), 0775); }},
      {"directory writable by its group", [&] { ::chmod(bin_.c_str(), 0775); }},
      {"directory writable by others", [&] { ::chmod((base_ / "prefix").c_str(), 0757); }},
      {"directory owned by another user", [&] { ::chown(bin_.c_str(), 65534, 0); }},
      {"bytes changed after signing", [&] { writeFile(executable_, "#!/bin/sh\necho changed build\n"); }},
      {"no signature", [&] { fs::remove(executable_.string() + ".sig"); }},
      {"empty key id",
       [&] {
         // The signature covers the executable and not its record, so it still verifies after this
         // edit. Blanking the 12 characters of "test-install" leaves the empty id as the one
         // defect.
         std::ifstream in(executable_.string() + ".sig");
         std::string record((std::istreambuf_iterator<char>(in)), {});
         record.replace(record.find("test-install"), 12, "");
         writeFile(executable_.string() + ".sig", record);
       }},
      {"signature owned by another user and writable by all",
       [&] {
         const auto signature = executable_.string() + ".sig";
         ::chown(signature.c_str(), 65534, 65534);
         ::chmod(signature.c_str(), 0666);
       }},
      {"signature writable by its group", [&] { ::chmod((executable_.string() + ".sig").c_str(), 0664); }},
      {"signature followed by a NUL byte and more",
       [&] {
         // The length 8 is given because the text starts with a NUL: without it the string would
         // end there and nothing would be appended.
         std::ofstream out(executable_.string() + ".sig", std::ios::binary | std::ios::app);
         out << std::string("\0{\"x\":1}", 8);
       }},
      {"signature a link to a valid one",
       [&] {
         // The record stays valid and readable through the link, so the refusal comes from the
         // link itself.
         const auto signature = executable_.string() + ".sig";
         fs::rename(signature, base_ / "elsewhere.sig");
         fs::create_symlink(base_ / "elsewhere.sig", signature);
       }},
      {"signed with another key", [] {}, std::string(ourIdentifier),
       VendorKey{"test-install", halcyra::Bytes(otherPublic.begin(), otherPublic.end())}},
      {"identifier without the prefix", [] {}, std::string("org.example.tovel")},
      {"no identifier", [] {}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A fresh install for each case, so that changes do not add up. The change functions read the
    // fixture's paths when they run and therefore act on the new install.
    TearDown();
    SetUp();
    testCase.change();
    EXPECT_FALSE(isSignedBuild(testCase.identifier, executable_, testCase.key));
  }
}

TEST_F(TrustedInstallationTest, ALinkIsJudgedByTheFileItLeadsTo) {
  // The link lies outside the prefix and has no signature file of its own; the ".sig" is looked
  // for beside the file it resolves to.
  const auto link = base_ / "link";
  fs::create_symlink(executable_, link);
  EXPECT_TRUE(isSignedBuild(ourIdentifier, link, VendorKey::builtIn()));
  ::chmod(executable_.c_str(), 0777);
  // The link itself is unchanged; the mode of its target decides.
  EXPECT_FALSE(isSignedBuild(ourIdentifier, link, VendorKey::builtIn()));
}

// Outside the fixture, so it also runs without root. It asks about the running test program
// through /proc/self/exe.
TEST(SignedBuildTest, ATestBinaryInTheBuildTreeIsNotASignedBuild) { EXPECT_FALSE(isSignedBuild()); }

}  // namespace
}  // namespace tovel
