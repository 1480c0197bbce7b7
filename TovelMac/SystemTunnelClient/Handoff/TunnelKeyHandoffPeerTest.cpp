// The hand-over against an independent implementation (Python with
// python3-cryptography), in both directions.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/ErrorNames.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/FakeTunnelClock.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/HandoffTestDevice.h"
#include "common/Base64.h"
#include "common/Hex.h"
#include "host/internal/common/testing/Oracle.h"

namespace tovel {
namespace {

using halcyra::Bytes;
using nlohmann::json;

constexpr const char* peerScript = "TovelMac/SystemTunnelClient/Handoff/testing/start_key_peer.py";

// Runs all operations in one start of the script. Results come back in the order of the
// operations, and the tests pick them by index.
json runPeer(const json& operations) { return engine::testing::runPythonScript(peerScript, {{"ops", operations}}); }

std::string base64(const Bytes& bytes) { return halcyra::base64Encode(bytes); }
// For results that are base64 text. If the peer answers with an object, such as an error, get()
// throws and the test fails there.
Bytes unbase64(const json& text) { return *halcyra::base64Decode(text.get<std::string>()); }

// The members depend on their order of declaration: `profile` and `deviceKeyHex` are made from
// `device`, and `handoff` takes `clock`.
class TunnelKeyHandoffPeerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::FakeTunnelClock> clock = std::make_shared<testsupport::FakeTunnelClock>();
  testsupport::HandoffTestDevice device{1};
  testsupport::HandoffTestDevice otherShop{2};
  TunnelProfile profile = device.profile(*halcyra::Uuid::parse("6b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), 3);
  TunnelKeyHandoff handoff{clock};
  std::string deviceKeyHex = halcyra::lowerHex(device.privateKey.bytes());
};

TEST_F(TunnelKeyHandoffPeerTest, BothSidesWriteTheSameTexts) {
  // The bytes are picked for their base64: three of 0xfe give "/v7+", so both special characters
  // occur, and 32 bytes need one "=" of padding.
  TunnelKeyHandoff::Offer offer{1, *halcyra::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
                                TunnelKeyHandoff::binding(profile), Bytes(32, 0xfe)};
  // Three bytes of 0xfb give "+/v7", and 60 bytes divide by three, so this value covers base64
  // without padding.
  TunnelKeyHandoff::Envelope envelope{1, offer.challenge, Bytes(32, 0x3f), Bytes(60, 0xfb)};
  const auto results = runPeer(json::array({
      // Our profile as nlohmann writes it plainly (no "\/", any key order it likes):
      // the peer writes it canonically itself before hashing.
      {{"op", "binding"}, {"profile", profile.toJson().dump()}},
      {{"op", "canonical"},
       {"value",
        {{"version", 1}, {"challenge", offer.challenge.upperText()}, {"binding", offer.binding},
         {"publicKey", base64(offer.publicKey)}}}},
      {{"op", "canonical"},
       {"value",
        {{"version", 1}, {"challenge", offer.challenge.upperText()}, {"publicKey", base64(envelope.publicKey)},
         {"sealed", base64(envelope.sealed)}}}},
  }));
  EXPECT_EQ(results[0], TunnelKeyHandoff::binding(profile));
  // The script answers in base64, so the comparison is of exact bytes and not of parsed JSON.
  EXPECT_EQ(unbase64(results[1]), offer.canonicalEncoding());
  EXPECT_EQ(unbase64(results[2]), envelope.canonicalEncoding());
}

TEST_F(TunnelKeyHandoffPeerTest, OurSealedKeyOpensThere) {
  // A fixed private key lets the same offer be opened again in the second script run, since the
  // script is handed it each time.
  const std::string offerPrivate = "a8abadb5e3d0d0cf1e5c3f5ab70f2d1c8e9a4b6f7d3c2e1f0a9b8c7d6e5f4a53";
  // The peer's challenge in lower case: the canonical offer has it in upper case.
  const auto made = runPeer(json::array({{{"op", "makeOffer"},
                                          {"private", offerPrivate},
                                          {"challenge", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                                          {"binding", TunnelKeyHandoff::binding(profile)}}}));
  const auto offer = unbase64(made[0]);

  // The same offer spelled another way on the wire: sealing binds to its canonical text.
  auto respelled = json::parse(halcyra::toString(offer));
  // Lower case, an unknown member and indentation change the bytes but not the decoded offer, so
  // both seals below bind to the same text.
  respelled["challenge"] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  respelled["comment"] = "ignored by both";
  const auto wireOffer = halcyra::toBytes(respelled.dump(2));

  const auto canonicalEnvelope = TunnelKeyHandoff::seal(device.privateKey.bytes(), profile, offer);
  const auto respelledEnvelope = TunnelKeyHandoff::seal(device.privateKey.bytes(), profile, wireOffer);
  auto tampered = TunnelKeyHandoff::Envelope::decode(canonicalEnvelope);
  // Byte 20 lies in the ciphertext, which fills bytes 12 to 43 after the nonce; the tag no longer
  // matches.
  tampered.sealed[20] ^= 0x10;

  // The second operation hands the peer the respelled offer, so the peer has to derive the
  // canonical text by itself to open that envelope.
  const auto opened = runPeer(json::array({
      {{"op", "open"}, {"private", offerPrivate}, {"offer", base64(offer)}, {"envelope", base64(canonicalEnvelope)}},
      {{"op", "open"}, {"private", offerPrivate}, {"offer", base64(wireOffer)}, {"envelope", base64(respelledEnvelope)}},
      {{"op", "open"},
       {"private", offerPrivate},
       {"offer", base64(offer)},
       {"envelope", base64(tampered.canonicalEncoding())}},
  }));
  EXPECT_EQ(opened[0], json({{"key", deviceKeyHex}}));
  EXPECT_EQ(opened[1], json({{"key", deviceKeyHex}}));
  EXPECT_EQ(opened[2], json({{"error", "does not authenticate"}}));
}

TEST_F(TunnelKeyHandoffPeerTest, TheirSealedKeyOpensHere) {
  const auto offer = handoff.offer(profile);
  const auto sealed = runPeer(json::array({{{"op", "seal"}, {"key", deviceKeyHex}, {"offer", base64(offer)}}}));
  const auto envelope = unbase64(sealed[0]);
  // The peer's envelope must already be canonical: decoding and encoding it again changes nothing.
  EXPECT_EQ(TunnelKeyHandoff::Envelope::decode(envelope).canonicalEncoding(), envelope);
  // The opened key is a temporary that lives to the end of this statement, long enough for its
  // bytes to be turned into hex.
  EXPECT_EQ(halcyra::lowerHex(handoff.open(envelope, profile).bytes()), deviceKeyHex);
}

TEST_F(TunnelKeyHandoffPeerTest, AnotherShopsKeyIsNotTheDevicesKey) {
  // Sealed properly to our offer, but the key is not the one the profile names.
  const auto offer = handoff.offer(profile);
  // The peer seals whatever key it is given, which seal() on our side would refuse; only this way
  // does such an envelope reach open().
  const auto sealed = runPeer(json::array(
      {{{"op", "seal"}, {"key", halcyra::lowerHex(otherShop.privateKey.bytes())}, {"offer", base64(offer)}}}));
  // The seal authenticates, so the refusal comes from the last check in open(), the comparison
  // with the profile's public key.
  EXPECT_EQ(testsupport::thrownBy([&] { handoff.open(unbase64(sealed[0]), profile); }), "wrongDevice");
  // The first call had already taken the offer, so the same envelope now fails earlier and with
  // another error.
  EXPECT_EQ(testsupport::thrownBy([&] { handoff.open(unbase64(sealed[0]), profile); }), "keyUnavailable");
}

}  // namespace
}  // namespace tovel
