// Installs made for real, in a root-owned prefix inside the build tree, signed with
// the build's test vendor key by the signing tool.
#include "TovelMac/SystemTunnelClient/BuildTrust/TrustedInstallation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Base64.h"
#include "common/Ed25519.h"
#include "host/testing/Netns.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;

constexpr const char* ourIdentifier = "com.halcyra.tovel";

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class TrustedInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs are made root-owned: needs root";
    if (std::string(TOVEL_VENDOR_TEST_KEY).empty()) GTEST_SKIP() << "a packager's vendor key is built in";
    base_ = fs::path(TOVEL_BINARY_DIR) / ("trust-test-" + std::to_string(::getpid()));
    if (!TrustedInstallation::onTrustedPath(fs::path(TOVEL_BINARY_DIR) / "CMakeCache.txt")) {
      GTEST_SKIP() << "the build tree itself is not on a root-owned path";
    }
    bin_ = base_ / "prefix" / "bin";
    fs::create_directories(bin_);
    for (auto directory : {base_, base_ / "prefix", bin_}) ::chmod(directory.c_str(), 0755);
    executable_ = bin_ / "halcyra-tovel";
    writeFile(executable_, "#!/bin/sh\necho signed build\n");
    ::chmod(executable_.c_str(), 0755);
    sign(executable_);
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  static void sign(const fs::path& file) {
    const std::string tool = std::string(TOVEL_SOURCE_PATH) + "/tools/sign";
    ASSERT_EQ(engine::testing::runProgram({tool, TOVEL_VENDOR_TEST_KEY, "test-install", file.string()}), 0);
  }

  fs::path base_;
  fs::path bin_;
  fs::path executable_;
};

TEST_F(TrustedInstallationTest, OnlyARootOwnedUnwritableInstallSignedWithTheVendorKeyIsTrusted) {
  EXPECT_TRUE(isSignedBuild(ourIdentifier, executable_, VendorKey::builtIn()));

  const auto otherKey = halcyra::ed25519::SigningKey::generate();
  const auto otherPublic = otherKey.publicKey();
  struct Case {
    const char* name;
    std::function<void()> change;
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
         std::ifstream in(executable_.string() + ".sig");
         std::string record((std::istreambuf_iterator<char>(in)), {});
         record.replace(record.find("test-install"), 12, "");
         writeFile(executable_.string() + ".sig", record);
       }},
      {"signed with another key", [] {}, std::string(ourIdentifier),
       VendorKey{"test-install", halcyra::Bytes(otherPublic.begin(), otherPublic.end())}},
      {"identifier without the prefix", [] {}, std::string("org.example.tovel")},
      {"no identifier", [] {}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    TearDown();
    SetUp();
    testCase.change();
    EXPECT_FALSE(isSignedBuild(testCase.identifier, executable_, testCase.key));
  }
}

TEST_F(TrustedInstallationTest, ALinkIsJudgedByTheFileItLeadsTo) {
  const auto link = base_ / "link";
  fs::create_symlink(executable_, link);
  EXPECT_TRUE(isSignedBuild(ourIdentifier, link, VendorKey::builtIn()));
  ::chmod(executable_.c_str(), 0777);
  EXPECT_FALSE(isSignedBuild(ourIdentifier, link, VendorKey::builtIn()));
}

TEST(SignedBuildTest, ATestBinaryInTheBuildTreeIsNotASignedBuild) { EXPECT_FALSE(isSignedBuild()); }

}  // namespace
}  // namespace tovel
