/*
 * Tests the hand-over of the device key within one process, with a fake clock in place of the
 * system's. The encoding tests fix the exact JSON texts and the profile binding. The fixture tests
 * then run offer(), seal() and open() in turn, changing one input at a time and naming the error
 * that must result. Since open() uses up the pending offer even when it fails, those tests make a
 * new offer for each attempt. The last tests cover the start key's printed form and the failure
 * codes.
 */
#include "TovelMac/SystemTunnelClient/Handoff/TunnelKeyHandoff.h"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelStartKey.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/ErrorNames.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/FakeTunnelClock.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/FixedAttempts.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/HandoffTestDevice.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/Hex.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using halcyra::Bytes;
using testsupport::attemptA;
using testsupport::attemptB;
using testsupport::errorName;
using testsupport::FakeTunnelClock;
using testsupport::HandoffTestDevice;
using testsupport::thrownBy;

// Copies a secret into plain bytes so that gtest can compare it.
Bytes bytesOf(const halcyra::SecretBytes& secret) { return {secret.bytes().begin(), secret.bytes().end()}; }

// Field values with a lower-case UUID to upper-case, key bytes whose base64 holds "/"
// and "+" and needs padding, and a binding of the right form.
TunnelKeyHandoff::Offer fixedOffer() {
  // The version is left at the struct's default of 1.
  TunnelKeyHandoff::Offer offer;
  offer.challenge = attemptA;
  offer.binding = std::string(32, 'a') + std::string(32, '9');
  // The bytes fb ef ff become "++//" in base64, and the last two ff bytes become "//8=". That
  // covers both special characters and the padding.
  offer.publicKey = Bytes(32, 0xff);
  offer.publicKey[0] = 0xfb;
  offer.publicKey[1] = 0xef;
  return offer;
}

TEST(TunnelKeyHandoffEncoding, OfferAndEnvelopeAreWrittenByteForByte) {
  const auto offer = fixedOffer();
  // The whole text is compared because it goes into the key derivation: a change of order, case or
  // escaping would break opening between two builds that differ.
  EXPECT_EQ(halcyra::toString(offer.canonicalEncoding()),
            R"({"binding":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa99999999999999999999999999999999",)"
            R"("challenge":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
            R"("publicKey":"++\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/8=",)"
            R"("version":1})");

  TunnelKeyHandoff::Envelope envelope;
  envelope.challenge = attemptB;
  envelope.publicKey = Bytes(32, 0x00);
  // Thirty-one zero bytes and a 01 end in "AAE=", which shows that leading zeros are kept and the
  // last byte is not lost.
  envelope.publicKey[31] = 0x01;
  // Sixty bytes give 80 base64 characters and no padding, each one a "/" that has to be escaped.
  envelope.sealed = Bytes(60, 0xff);
  EXPECT_EQ(halcyra::toString(envelope.canonicalEncoding()),
            R"({"challenge":"FEDCBA98-7654-4321-8FED-CBA987654321",)"
            R"("publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=",)"
            R"("sealed":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/",)"
            R"("version":1})");

  // Reading takes any spelling; writing again gives the one canonical text.
  const auto respelled = halcyra::toBytes(
      R"({ "version": 1, "publicKey": "++////////////////////////////////////////8=", "note": "ignored",)"
      R"( "challenge": "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "binding": ")" + offer.binding + R"(" })");
  // The extra "note" is dropped and the lower-case UUID equals the upper-case one, so the decoded
  // records compare equal.
  EXPECT_EQ(TunnelKeyHandoff::Offer::decode(respelled), offer);
  EXPECT_EQ(TunnelKeyHandoff::Offer::decode(respelled).canonicalEncoding(), offer.canonicalEncoding());
  EXPECT_EQ(TunnelKeyHandoff::Envelope::decode(envelope.canonicalEncoding()), envelope);
}

TEST(TunnelKeyHandoffEncoding, RecordsWithAMissingMemberAreNotRead) {
  for (const char* key : {"version", "challenge", "binding", "publicKey"}) {
    // Starts from a complete offer each time, so exactly one member is missing and the error can
    // come only from that one.
    auto value = nlohmann::json::parse(halcyra::toString(fixedOffer().canonicalEncoding()));
    value.erase(key);
    EXPECT_EQ(thrownBy([&] { TunnelKeyHandoff::Offer::decode(halcyra::toBytes(value.dump())); }), "DecodingError")
        << key;
  }
  EXPECT_EQ(thrownBy([] { TunnelKeyHandoff::Envelope::decode(halcyra::toBytes(R"({"version":1})")); }),
            "DecodingError");
}

TEST(TunnelKeyHandoffEncoding, ChallengeMessageAndBinding) {
  const HandoffTestDevice device;
  const auto profile = device.profile(attemptA);
  const auto binding = TunnelKeyHandoff::binding(profile);
  // Computes the binding a second way, from the profile's canonical JSON, to pin down what
  // binding() hashes.
  EXPECT_EQ(binding, halcyra::sha256LowerHex(encodeJsonBytes(profile.toJson())));
  EXPECT_TRUE(binding.size() == 64 && halcyra::isLowerHex(binding));
  // The time is passed in, so the result does not depend on the system clock.
  EXPECT_EQ(halcyra::toString(TunnelKeyHandoff::challengeMessage(profile, testsupport::TestPairing::now)),
            R"({"binding":")" + binding + R"(","command":"key-challenge"})");

  // One profile, one binding, however it was spelled on the way; the attempt and the
  // LAN interface are part of it.
  EXPECT_EQ(TunnelKeyHandoff::binding(TunnelProfile::fromJson(nlohmann::json::parse(profile.toJson().dump(2)))),
            binding);
  // Another attempt gives another binding, so an offer made for one start cannot be answered for
  // the next.
  EXPECT_NE(TunnelKeyHandoff::binding(device.profile(attemptB)), binding);
  EXPECT_NE(TunnelKeyHandoff::binding(device.profile(attemptA, 7)), binding);
  EXPECT_NE(TunnelKeyHandoff::binding(device.profile(attemptA, 8)), TunnelKeyHandoff::binding(device.profile(attemptA, 7)));
}

TEST(TunnelKeyHandoffEncoding, ProfilesInvalidAtTheTimeAreRefused) {
  const HandoffTestDevice device;
  const auto profile = device.profile(attemptA);
  // The shop's documents are from the future at this time.
  constexpr std::int64_t early = testsupport::TestPairing::now - 100;
  EXPECT_EQ(thrownBy([&] { TunnelKeyHandoff::challengeMessage(profile, early); }), "invalidSignature");

  // The clock starts at the early time, so offer() meets the same refusal as challengeMessage()
  // above, here through the instance's own clock.
  auto clock = std::make_shared<FakeTunnelClock>(early);
  TunnelKeyHandoff handoff(clock);
  EXPECT_EQ(thrownBy([&] { handoff.offer(profile); }), "invalidSignature");
  // At the right time an offer is made and stays pending; the clock then goes back so that the
  // next call is refused.
  clock->setUnixNow(testsupport::TestPairing::now);
  const auto offer = handoff.offer(profile);
  clock->setUnixNow(early);
  // A refused offer leaves the pending one as it was.
  EXPECT_EQ(thrownBy([&] { handoff.offer(profile); }), "invalidSignature");
  // Neither seal() nor open() checks the profile's dates, so this works although the Unix time is
  // early again. It also shows that validate() runs before makeOffer() can replace the pending
  // offer.
  const auto key = handoff.open(TunnelKeyHandoff::seal(device.privateKey.bytes(), profile, offer), profile);
  EXPECT_EQ(bytesOf(key), bytesOf(device.privateKey));
}

// One device, its profile and a hand-over on a fake clock. The order of the members matters:
// `profile` is made from `device`, and `handoff` takes `clock`.
class TunnelKeyHandoffTest : public ::testing::Test {
 protected:
  // Seals anew on each call. It uses no state of `handoff`, so it also works for offers that are
  // replaced, cancelled or expired.
  Bytes sealFor(const Bytes& offer) const { return TunnelKeyHandoff::seal(device.privateKey.bytes(), profile, offer); }
  // Gives "none" when the envelope opens. Each call uses up the pending offer, so asking through
  // offerStillOpens() ends that offer too.
  std::string openError(const Bytes& envelope) {
    return thrownBy([&] { handoff.open(envelope, profile); });
  }
  // Whether the pending offer is still there: a good envelope for it opens.
  bool offerStillOpens(const Bytes& offer) { return openError(sealFor(offer)) == "none"; }

  std::shared_ptr<FakeTunnelClock> clock = std::make_shared<FakeTunnelClock>();
  HandoffTestDevice device{1};
  HandoffTestDevice otherShop{2};
  TunnelProfile profile = device.profile(attemptA);
  TunnelKeyHandoff handoff{clock};
};

TEST_F(TunnelKeyHandoffTest, SealedKeyOpensOnceAgainstItsOffer) {
  const auto offer = handoff.offer(profile);
  const auto decodedOffer = TunnelKeyHandoff::Offer::decode(offer);
  // The bytes sent are already the canonical text, so encoding the decoded offer gives them back
  // unchanged.
  EXPECT_EQ(decodedOffer.canonicalEncoding(), offer);
  EXPECT_EQ(decodedOffer.binding, TunnelKeyHandoff::binding(profile));
  EXPECT_EQ(decodedOffer.publicKey.size(), 32u);

  const auto envelope = sealFor(offer);
  const auto decoded = TunnelKeyHandoff::Envelope::decode(envelope);
  EXPECT_EQ(decoded.canonicalEncoding(), envelope);
  EXPECT_EQ(decoded.version, 1);
  // The echoed challenge is how open() matches an envelope to its offer.
  EXPECT_EQ(decoded.challenge, decodedOffer.challenge);
  EXPECT_EQ(decoded.publicKey.size(), 32u);
  EXPECT_EQ(decoded.sealed.size(), 60u);
  // The device key itself never travels in the clear.
  EXPECT_EQ(std::search(envelope.begin(), envelope.end(), device.privateKey.bytes().begin(),
                        device.privateKey.bytes().end()),
            envelope.end());

  EXPECT_EQ(bytesOf(handoff.open(envelope, profile)), bytesOf(device.privateKey));
  // The very envelope that has just opened is refused the second time, because the offer has gone.
  EXPECT_EQ(openError(envelope), "keyUnavailable");

  // Every seal takes a new one-time key and nonce.
  const auto again = handoff.offer(profile);
  // Both envelopes answer the same offer with the same key, so the difference can come only from
  // the one-time pair and the nonce.
  EXPECT_NE(TunnelKeyHandoff::Envelope::decode(sealFor(again)).sealed,
            TunnelKeyHandoff::Envelope::decode(sealFor(again)).sealed);
}

TEST_F(TunnelKeyHandoffTest, SealRefusesInItsOrder) {
  const auto offer = handoff.offer(profile);
  // Changes one member and leaves the rest. The result is not in canonical spelling, which seal()
  // accepts because it writes the offer again itself.
  auto offerWith = [&](const std::string& key, const nlohmann::json& value) {
    auto changed = nlohmann::json::parse(halcyra::toString(offer));
    changed[key] = value;
    return halcyra::toBytes(changed.dump());
  };
  // Exactly 2048 bytes are still read: white space fills the offer up to the limit.
  auto padded = offer;
  // The spaces go in after the opening brace, where JSON allows them. An offer of n bytes gets
  // 2048 - n of them and decodes to the same offer.
  padded.insert(padded.begin() + 1, 2048 - offer.size(), ' ');
  auto tooLong = padded;
  // One space more makes 2049 bytes, the shortest length that is refused.
  tooLong.insert(tooLong.begin() + 1, ' ');

  struct Case {
    const char* name;
    Bytes key;
    Bytes offer;
    std::string expected;
  };
  const Bytes deviceKey = bytesOf(device.privateKey);
  // The cases follow the order of the checks in seal(): sizes, decoding, version with binding and
  // key size, the device key, the shared secret. The 2049 braces show the first step: they would
  // be a DecodingError if the size were not looked at before. The last case has an offer key of
  // the right size, so it gets as far as sealingKey().
  const Case cases[] = {
      {"the offer at 2048 bytes", deviceKey, padded, "none"},
      {"a 31-byte key", Bytes(deviceKey.begin(), deviceKey.end() - 1), offer, "keyUnavailable"},
      {"a 33-byte key", [&] { auto k = deviceKey; k.push_back(0); return k; }(), offer, "keyUnavailable"},
      // Not read at all: it would not even decode.
      {"a 2049-byte offer", deviceKey, tooLong, "keyUnavailable"},
      {"a 2049-byte offer that is not JSON", deviceKey, Bytes(2049, '{'), "keyUnavailable"},
      {"an offer that is not JSON", deviceKey, halcyra::toBytes("{\"version\":"), "DecodingError"},
      {"an offer without its key", deviceKey, halcyra::toBytes(R"({"version":1})"), "DecodingError"},
      {"version 2", deviceKey, offerWith("version", 2), "wrongDevice"},
      {"another profile's binding", deviceKey, offerWith("binding", TunnelKeyHandoff::binding(device.profile(attemptB))),
       "wrongDevice"},
      {"a 31-byte offer key", deviceKey, offerWith("publicKey", halcyra::base64Encode(Bytes(31, 7))), "wrongDevice"},
      {"another shop's device key", bytesOf(otherShop.privateKey), offer, "wrongDevice"},
      {"an offer key without a shared secret", deviceKey, offerWith("publicKey", halcyra::base64Encode(Bytes(32, 0))),
       "CryptographyError"},
  };
  // One offer serves all cases, since seal() is static and cannot use up the pending offer.
  for (const auto& c : cases) {
    EXPECT_EQ(thrownBy([&] { TunnelKeyHandoff::seal(c.key, profile, c.offer); }), c.expected) << c.name;
  }
}

TEST_F(TunnelKeyHandoffTest, OpenRefusesAndUsesUpTheOffer) {
  // Changes one member of a good envelope, so that a refusal can be put down to that member alone.
  auto envelopeWith = [](const Bytes& envelope, const std::string& key, const nlohmann::json& value) {
    auto changed = nlohmann::json::parse(halcyra::toString(envelope));
    changed[key] = value;
    return halcyra::toBytes(changed.dump());
  };
  // Counts bits from the start of the sealed value: bit 12 * 8 + 5 = 101 is in byte 12, the first
  // of the ciphertext, with mask 0x20. Bit 59 * 8 + 7 = 479 is in byte 59, the last of the tag,
  // with mask 0x80.
  auto flipped = [](const Bytes& envelope, std::size_t bit) {
    auto decoded = TunnelKeyHandoff::Envelope::decode(envelope);
    decoded.sealed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return decoded.canonicalEncoding();
  };
  // Fills up with spaces after the opening brace to 2049 bytes; the envelope is still good JSON,
  // so only its length is at fault.
  auto longer = [](Bytes envelope) {
    envelope.insert(envelope.begin() + 1, 2049 - envelope.size(), ' ');
    return envelope;
  };

  struct Case {
    const char* name;
    // A function and not fixed bytes, because each round has a new offer and so needs an envelope
    // made from a good one for that offer.
    std::function<Bytes(const Bytes&)> envelope;
    // The profile given to open(); the offer itself is made for the fixture's profile in each
    // round.
    TunnelProfile openedFor;
    std::string expected;
  };
  const Case cases[] = {
      {"a flipped bit in the nonce", [&](const Bytes& e) { return flipped(e, 3); }, profile, "keyUnavailable"},
      {"a flipped bit in the ciphertext", [&](const Bytes& e) { return flipped(e, 12 * 8 + 5); }, profile,
       "keyUnavailable"},
      {"a flipped bit in the tag", [&](const Bytes& e) { return flipped(e, 59 * 8 + 7); }, profile, "keyUnavailable"},
      {"another profile", [](const Bytes& e) { return e; }, device.profile(attemptB), "keyUnavailable"},
      {"a 2049-byte envelope", longer, profile, "keyUnavailable"},
      {"version 2", [&](const Bytes& e) { return envelopeWith(e, "version", 2); }, profile, "keyUnavailable"},
      {"another challenge", [&](const Bytes& e) { return envelopeWith(e, "challenge", attemptB.upperText()); }, profile,
       "keyUnavailable"},
      {"a 31-byte key",
       [&](const Bytes& e) { return envelopeWith(e, "publicKey", halcyra::base64Encode(Bytes(31, 9))); }, profile,
       "keyUnavailable"},
      {"a 59-byte sealed value",
       [&](const Bytes& e) { return envelopeWith(e, "sealed", halcyra::base64Encode(Bytes(59, 9))); }, profile,
       "keyUnavailable"},
      {"an envelope that is not JSON", [](const Bytes&) { return halcyra::toBytes("[1,"); }, profile,
       "DecodingError"},
      {"a key without a shared secret",
       [&](const Bytes& e) { return envelopeWith(e, "publicKey", halcyra::base64Encode(Bytes(32, 0))); }, profile,
       "CryptographyError"},
  };
  for (const auto& c : cases) {
    // Each round needs its own offer, because the round before has used up the last one.
    const auto offer = handoff.offer(profile);
    const auto good = sealFor(offer);
    EXPECT_EQ(thrownBy([&] { handoff.open(c.envelope(good), c.openedFor); }), c.expected) << c.name;
    // One attempt per offer: the good envelope finds nothing any more.
    EXPECT_EQ(openError(good), "keyUnavailable") << c.name;
  }
  // The refusals leave nothing behind: new offers on the same instance open as usual, twice in a
  // row.
  EXPECT_EQ(openError(sealFor(handoff.offer(profile))), "none");
  EXPECT_EQ(openError(sealFor(handoff.offer(profile))), "none");
}

TEST_F(TunnelKeyHandoffTest, NoOfferNoKey) {
  const auto offer = handoff.offer(profile);
  handoff.cancel();
  // Sealing still succeeds after cancel(), as it needs only the offer's bytes; the refusal comes
  // from open(), which finds no pending offer.
  EXPECT_EQ(openError(sealFor(offer)), "keyUnavailable");
  // Shares the clock but has its own state, so an offer pending elsewhere would not help it.
  TunnelKeyHandoff fresh(clock);
  EXPECT_EQ(thrownBy([&] { fresh.open(sealFor(offer), profile); }), "keyUnavailable");
}

TEST_F(TunnelKeyHandoffTest, OnlyTheLatestOfferOpens) {
  const auto first = handoff.offer(profile);
  const auto second = handoff.offer(profile);
  // The first offer's key and challenge were dropped when the second was made, so this envelope
  // carries a challenge that no longer matches.
  EXPECT_EQ(openError(sealFor(first)), "keyUnavailable");
  // The refused envelope used up the second offer as well.
  EXPECT_EQ(openError(sealFor(second)), "keyUnavailable");

  // The returned bytes are not needed; this offer exists only to be replaced by the next one.
  handoff.offer(profile);
  const auto latest = handoff.offer(profile);
  EXPECT_TRUE(offerStillOpens(latest));
}

TEST_F(TunnelKeyHandoffTest, AnOfferLivesThirtySeconds) {
  auto offer = handoff.offer(profile);
  // One nanosecond before the deadline, the last moment at which open() still accepts the offer.
  clock->advance(30s - 1ns);
  EXPECT_TRUE(offerStillOpens(offer));

  // At the deadline, even before the expiry timer has had its turn.
  offer = handoff.offer(profile);
  // Moves the time without running timers, so the pending offer is still stored and the refusal
  // has to come from the deadline check in open().
  clock->skipAhead(30s);
  EXPECT_EQ(openError(sealFor(offer)), "keyUnavailable");

  // The expiry timer drops it by itself.
  offer = handoff.offer(profile);
  // Here the timers do run, and expire() clears the offer. Timers of the two earlier offers run as
  // well and do no harm, as their challenges are out of date.
  clock->advance(30s);
  EXPECT_EQ(openError(sealFor(offer)), "keyUnavailable");
}

TEST_F(TunnelKeyHandoffTest, AnOldOffersTimerLeavesANewerOffer) {
  handoff.offer(profile);
  // The first offer is due at 30 s and the newer one, made at 10 s, at 40 s. After 20 s more the
  // first timer runs, and the newer offer has 10 s left.
  clock->advance(10s);
  const auto newer = handoff.offer(profile);
  clock->advance(20s);  // the first offer's deadline
  // Would fail if expire() cleared the pending offer without comparing challenges.
  EXPECT_TRUE(offerStillOpens(newer));
}

TEST_F(TunnelKeyHandoffTest, OffersNeedABindingOfTheirForm) {
  const std::string good(64, 'c');
  // Shows that the form is accepted, so the refusals below are due to the one thing changed in
  // each.
  EXPECT_EQ(thrownBy([&] { handoff.makeOffer(good); }), "none");
  // In turn 63 digits, 65 digits, upper case, a last character that is not a hex digit, and
  // nothing at all.
  for (const std::string& binding :
       {good.substr(1), good + "c", std::string(64, 'C'), std::string(63, 'c') + "g", std::string()}) {
    EXPECT_EQ(thrownBy([&] { handoff.makeOffer(binding); }), "invalidConfiguration") << binding;
  }
}

TEST_F(TunnelKeyHandoffTest, ARealeasedHandoffIsNotKeptByItsTimer) {
  {
    // Destroyed at the end of this block, while the timer of its offer is still waiting in the
    // clock.
    TunnelKeyHandoff released(clock);
    released.offer(profile);
  }
  // The destructor does not remove the timer; the clock still holds the callback, with only a weak
  // reference to the state.
  EXPECT_EQ(clock->pendingTimers(), 1u);
  // The callback runs after the state has gone: lock() gives null and expire() is not called.
  clock->advance(30s);
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(TunnelStartKey, NeverShowsItsBytes) {
  const HandoffTestDevice device;
  // Takes a copy, so that `device` still has its key for the comparison at the end.
  const TunnelStartKey key(device.privateKey.copy());
  EXPECT_EQ(key.description(), "TunnelStartKey(<private>)");
  EXPECT_EQ(key.debugDescription(), "TunnelStartKey(<private>)");
  // gtest prints values this way when an expectation fails, so the bytes must stay out of test
  // logs too.
  EXPECT_EQ(::testing::PrintToString(key), "TunnelStartKey(<private>)");
  // Hidden in print only: bytes() still gives the real key.
  EXPECT_EQ(bytesOf(key.bytes()), bytesOf(device.privateKey));
}

TEST(TunnelHandoffFailure, DomainCodesAndSentence) {
  struct Case {
    TunnelHandoffFailure failure;
    std::int64_t code;
  };
  // Each failure has its own code, while domain and sentence are the same for all three.
  for (const auto& c : {Case{TunnelHandoffFailure::providerUnavailable, 1}, Case{TunnelHandoffFailure::invalidEnvelope, 2},
                        Case{TunnelHandoffFailure::appStartRequired, 3}}) {
    EXPECT_EQ(c.failure.domain(), "com.halcyra.tovel.handoff");
    EXPECT_EQ(c.failure.code(), c.code);
    EXPECT_STREQ(c.failure.what(), "Open Halcyra Tovel and try connecting to this shop again.");
    // Reports keep the hand-over's domain.
    EXPECT_EQ(ConnectionErrorCode::from(c.failure), (ConnectionErrorCode{"com.halcyra.tovel.handoff", c.code}));
  }
  // The helper names the failure by its case, which is what thrownBy() results are compared with.
  EXPECT_EQ(errorName(std::make_exception_ptr(TunnelHandoffFailure(TunnelHandoffFailure::invalidEnvelope))),
            "invalidEnvelope");
}

}  // namespace
}  // namespace tovel
