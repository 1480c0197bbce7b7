// Without a usable Secret Service every call ends at once, or at the latest at its
// bound, with notAvailable: no service on the bus, no bus, a bus that never answers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>

#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/KeyStoreTesting.h"
#include "TovelMac/KeyStore/LibsecretSecretStore.h"
#include "TovelMac/KeyStore/RemoteCapabilityStore.h"
#include "common/FileDescriptor.h"

namespace tovel {
namespace {

using testsupport::keychainFailure;
using testsupport::outcomeOf;
using testsupport::tovelError;

class SecretServiceUnavailableTest : public ::testing::Test {
 protected:
  testsupport::TemporaryDirectory root;
  halcyra::Uuid siteID = halcyra::Uuid::random();
  halcyra::Uuid deviceID = halcyra::Uuid::random();

  // Every operation of both stores, each ending in the failure it gives for notAvailable.
  void expectEveryOperationUnavailable(std::chrono::milliseconds bound) {
    auto secrets = std::make_shared<LibsecretSecretStore>(root.path() / "Client", bound);
    const DeviceKeyStore store({secrets, {}, {}}, std::nullopt, siteID);
    const DeviceKeyStore byReference({secrets, {}, {}}, std::nullopt, siteID,
                                     halcyra::toBytes("/org/freedesktop/secrets/collection/login/1"));
    const RemoteCapabilityStore capabilities(secrets, siteID);
    const auto unavailable = keychainFailure(-25291);
    const std::pair<std::string, std::function<void()>> operations[] = {
        {"load", [&] { store.privateKey(deviceID); }},
        {"create", [&] { store.identity(deviceID, true); }},
        {"delete", [&] { store.deleteKey(deviceID); }},
        {"load by reference", [&] { byReference.identity(deviceID, false); }},
        {"capability save", [&] { capabilities.save(halcyra::Bytes(32, 1), halcyra::Uuid::random()); }},
        {"capability delete", [&] { capabilities.delete_(halcyra::Uuid::random()); }},
    };
    for (const auto& [name, operation] : operations) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(outcomeOf(operation), unavailable) << name;
      // An unbounded call would wait out D-Bus's own 25-second default.
      EXPECT_LT(std::chrono::steady_clock::now() - started, bound + std::chrono::seconds(5)) << name;
    }
    EXPECT_EQ(outcomeOf([&] { store.exportPersistentReference(deviceID); }), tovelError(TovelError::keyUnavailable));
  }
};

// Run on a bus where nothing owns the Secret Service's name and nothing starts on demand.
TEST_F(SecretServiceUnavailableTest, NoServiceOnTheBus) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  expectEveryOperationUnavailable(LibsecretSecretStore::defaultBound);
}

TEST_F(SecretServiceUnavailableTest, NoBusAtAll) {
  const auto address = "unix:path=" + (root.path() / "no-bus-here").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  expectEveryOperationUnavailable(LibsecretSecretStore::defaultBound);
}

TEST_F(SecretServiceUnavailableTest, NoBusAnswerWithinTheBound) {
  // A socket that takes connections into its backlog and never says a word.
  const auto path = (root.path() / "silent-bus").string();
  halcyra::FileDescriptor silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 64), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  expectEveryOperationUnavailable(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace tovel
