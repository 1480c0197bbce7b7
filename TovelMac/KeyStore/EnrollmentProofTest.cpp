// The enrollment proof against a second computation in Python (python3-cryptography)
// that shares no code with ours, for fixed inputs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "common/Base64.h"
#include "common/Hex.h"
#include "common/X25519.h"
#include "host/internal/common/testing/Oracle.h"

namespace tovel {
namespace {

// Builds 32 different bytes in steps of 7, wrapping at 256: from 0xfe come 0xfe, 0x05, 0x0c and so
// on. Since no byte repeats, a reversed or shifted key would change the proof, which a key of
// equal bytes would hide.
halcyra::Bytes filled(std::uint8_t first) {
  halcyra::Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + 7 * i);
  return bytes;
}

TEST(EnrollmentProofTest, EqualsAnIndependentComputation) {
  struct Case {
    std::uint8_t deviceSeed, hostSeed;
    std::int64_t now;
  };
  // The second row differs in both keys and the time, and its host seed makes the bytes wrap at
  // once.
  const Case cases[] = {{0x10, 0x80, 1000}, {0x01, 0xfe, 1'700'000'000}};
  for (const auto& c : cases) {
    auto secrets = std::make_shared<MemorySecretStore>();
    const auto site = halcyra::Uuid::parse("0E1D2C3B-4A59-4678-8796-A5B4C3D2E1F0").value();
    const auto deviceKey = filled(c.deviceSeed);
    const auto hostKey = filled(c.hostSeed);
    const DeviceKeyStore store({secrets, {}, {}}, std::nullopt, site);

    // Names the store's own site, as any other gives wrongShop, and stays valid for 60 seconds
    // after the time passed to proof.
    const EnrollmentChallenge challenge{
        site,
        halcyra::Uuid::parse("11111111-2222-4333-8444-555555555555").value(),
        halcyra::Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE").value(),
        halcyra::Uuid::parse("FEDCBA98-7654-4321-8FED-CBA987654321").value(),
        PublicKey(halcyra::base64Encode(*halcyra::x25519::publicKey(deviceKey))),
        halcyra::lowerHex(filled(0x3c)),
        c.now + 60,
    };
    // Planted directly because identity() would generate a random key, and the script needs the
    // same known one.
    secrets->insertDirectly({store.service(), challenge.deviceID.upperText()}, deviceKey);

    const auto hostPublic = PublicKey(halcyra::base64Encode(*halcyra::x25519::publicKey(hostKey)));
    const auto proof = store.proof(challenge.deviceID, hostPublic, challenge, c.now);

    // The keys go in the request file, never on a command line.
    const nlohmann::json request{{"device_private", halcyra::lowerHex(deviceKey)},
                                 {"host_private", halcyra::lowerHex(hostKey)},
                                 {"site", site.upperText()},
                                 {"member", challenge.memberID.upperText()},
                                 {"invitation", challenge.invitationID.upperText()},
                                 {"device", challenge.deviceID.upperText()},
                                 {"nonce", challenge.nonce},
                                 {"expires", challenge.expiresAt}};
    const auto expected =
        engine::testing::runPythonScript("TovelMac/KeyStore/testing/enrollment_proof.py", request).at(0).get<std::string>();
    // 32 bytes make 64 hex digits. Stopping here shows what the script returned instead of a
    // puzzling mismatch below.
    ASSERT_EQ(expected.size(), 64u) << expected;
    EXPECT_EQ(halcyra::lowerHex(proof), expected);
  }
}

}  // namespace
}  // namespace tovel
