/*
 * Gives each test a client directory of its own, an invitation and the registration made from it.
 * SetUp creates only the client directory; the storage directory and the record file inside it are
 * just paths here. The registration is dated with the test invitation's fixed time, so its date
 * does not depend on the real clock.
 */
#pragma once

// The fixture shared by the tests of the remote setup storage.

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/testing/StorageFiles.h"
#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentRegistration.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentStorage.h"

namespace tovel::remotestoragetest {

namespace fs = std::filesystem;
using testsupport::TestRemoteInvitation;

inline constexpr std::int64_t createdAt = TestRemoteInvitation::now;

inline RemoteEnrollmentRegistration registrationOf(const TestRemoteInvitation& invitation) {
  return RemoteEnrollmentRegistration::make(invitation.verified(), invitation.setupDevice,
                                            invitation.employeeDevice(), createdAt);
}

inline std::string recordText(const RemoteEnrollmentRegistration& registration) {
  return encodeJson(registration.toJson());
}

class RemoteEnrollmentStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // The umask can take bits away from the mode passed to mkdir; chmod sets exactly 0700 whatever
    // the umask is.
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  }

  fs::path directory() const { return root / "Remote Enrollment"; }
  fs::path recordPath() const { return directory() / RemoteEnrollmentStorage::fileName(invitation.shop().siteID); }

  testsupport::TemporaryDirectory temporary;
  // Must stay below temporary, which its initializer reads: members are initialised in declaration
  // order. For the same reason registration stands below invitation.
  fs::path root = temporary.path() / "Client";
  const TestRemoteInvitation invitation;
  const RemoteEnrollmentRegistration registration = registrationOf(invitation);
};

}  // namespace tovel::remotestoragetest
