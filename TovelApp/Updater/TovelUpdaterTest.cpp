/*
 * Tests when the updater starts and which archives it accepts, without a server. Each refused
 * configuration is the good one with a single change, so a failure points at one rule. The
 * recording user shows whether a check ever reached the point of answering, and the archive rule
 * is tried both through the throwing call and through the delegate call that wraps it.
 */
#include "TovelApp/Updater/TovelUpdater.h"

#include <gtest/gtest.h>

#include "TovelApp/Updater/testing/RecordingUpdateUser.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "common/Base64.h"

namespace tovel {
namespace {

// The bytes need not form a real signing key, because starting looks only at the decoded length,
// 32.
const std::string goodKey = halcyra::base64Encode(halcyra::Bytes(32, 7));

BuildInfo configured() {
  BuildInfo build;
  build.identifier = "com.halcyra.tovel";
  build.version = "42";
  build.updateHost = "updates.halcyra.test";
  build.feedURL = "https://updates.halcyra.test/halcyra-tovel/appcast.xml";
  build.feedPublicKey = goodKey;
  return build;
}

class TovelUpdaterTest : public ::testing::Test {
 protected:
  co::PrivateMainContext main_;
  testing::RecordingUpdateUser user_;
};

TEST_F(TovelUpdaterTest, StartsOnlyWithAWellFormedConfiguration) {
  struct Case {
    const char* why;
    void (*change)(BuildInfo&);
  };
  // The other-host case changes the update host and leaves the feed alone, so the mismatch itself
  // is what gets refused. The last case is 43 stars and a padding sign, 44 characters like the
  // encoding of a true 32-byte key, so its length alone does not give it away.
  const Case refused[] = {
      {"no feed", [](BuildInfo& b) { b.feedURL.reset(); }},
      {"feed not a URL", [](BuildInfo& b) { b.feedURL = "updates.halcyra.test appcast"; }},
      {"feed over http", [](BuildInfo& b) { b.feedURL = "http://updates.halcyra.test/halcyra-tovel/appcast.xml"; }},
      {"feed on another host", [](BuildInfo& b) { b.updateHost = "other.halcyra.test"; }},
      {"no key", [](BuildInfo& b) { b.feedPublicKey.reset(); }},
      {"31-byte key", [](BuildInfo& b) { b.feedPublicKey = halcyra::base64Encode(halcyra::Bytes(31, 7)); }},
      {"33-byte key", [](BuildInfo& b) { b.feedPublicKey = halcyra::base64Encode(halcyra::Bytes(33, 7)); }},
      {"key with a line break",
       [](BuildInfo& b) { b.feedPublicKey = goodKey.substr(0, 20) + "\n" + goodKey.substr(20); }},
      {"key not base64", [](BuildInfo& b) { b.feedPublicKey = std::string(43, '*') + "="; }},
  };
  for (const auto& c : refused) {
    BuildInfo build = configured();
    c.change(build);
    TovelUpdater updater(main_.get(), build, user_);
    bool observed = false;
    updater.observeCanCheck([&](bool) { observed = true; });
    updater.start();
    EXPECT_FALSE(updater.isStarted()) << c.why;
    EXPECT_FALSE(updater.canCheck()) << c.why;
    EXPECT_FALSE(observed) << c.why;
    // With no controller this must do nothing, so the user is neither told of an error nor of
    // being up to date.
    updater.checkForUpdates();
    EXPECT_FALSE(user_.answered()) << c.why;
  }

  const BuildInfo build = configured();
  TovelUpdater updater(main_.get(), build, user_);
  std::vector<bool> seen;
  updater.observeCanCheck([&](bool value) { seen.push_back(value); });
  updater.start();
  EXPECT_TRUE(updater.isStarted());
  EXPECT_TRUE(updater.canCheck());
  updater.start();
  // One entry shows two things: the controller's initial false is not passed on, and the second
  // start neither rebuilds the controller nor reports again.
  EXPECT_EQ(seen, std::vector<bool>{true});
}

TEST_F(TovelUpdaterTest, RefusesAnUpdateFromAnywhereButItsReleases) {
  const BuildInfo build = configured();
  TovelUpdater updater(main_.get(), build, user_);
  UpdateItem item{"43", {}, "https://updates.halcyra.test/halcyra-tovel/releases/Halcyra-Tovel-2.1.0.zip", {}, {}};
  EXPECT_NO_THROW(updater.validateUpdate(item));
  std::optional<PlatformError> error;
  EXPECT_TRUE(updater.shouldProceedWithUpdate(item, error));
  EXPECT_FALSE(error);

  // Three ways to fail: no address at all, the right host but outside the releases path, and the
  // right path on a foreign host.
  for (std::optional<std::string> url : {std::optional<std::string>(),
                                         std::optional<std::string>("https://updates.halcyra.test/x/Halcyra-Tovel-2.zip"),
                                         std::optional<std::string>("https://elsewhere.test/halcyra-tovel/releases/"
                                                                    "Halcyra-Tovel-2.1.0.zip")}) {
    item.fileURL = url;
    try {
      updater.validateUpdate(item);
      ADD_FAILURE() << url.value_or("no file URL") << " was accepted";
    } catch (const PlatformError& refusal) {
      EXPECT_EQ(refusal.domain(), "HalcyraTovel.Update");
      EXPECT_EQ(refusal.code(), 1);
      EXPECT_STREQ(refusal.what(), "This update does not belong to Halcyra Tovel.");
    }
    // Cleared so that the error seen below comes from the delegate call of this round.
    error.reset();
    EXPECT_FALSE(updater.shouldProceedWithUpdate(item, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
  }
}

}  // namespace
}  // namespace tovel
