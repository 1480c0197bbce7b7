/*
 * Tests the parser and the builder against each other and against a published sample message. The
 * sample is also the raw material for the failure cases: tests copy it, change bytes at known
 * offsets and adjust the header length where the change should get past the size check. The last
 * test feeds random and mutated bytes to the same property check as the fuzzer.
 */
#include "host/internal/traversal/StunMessage.h"

#include <gtest/gtest.h>

#include <random>

#include "common/Hex.h"
#include "host/internal/traversal/StunMessageProperties.h"

namespace engine::traversal {
namespace {

using halcyra::Bytes;

// RFC 5769 section 2.1: a binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED,
// USERNAME (padded with spaces), MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes sampleRequest = halcyra::decodeLowerHex(
                                "000100582112a442b7e7a701bc34d686fa87dfae"
                                "802200105354554e207465737420636c69656e74"
                                "002400046e0001ff80290008932ff9b151263b36"
                                "000600096576746a3a68367659202020"
                                "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
                                "80280004e57a3bcf")
                                .value();
// The key behind the sample's MESSAGE-INTEGRITY; the failing check below differs from it just in
// the case of the last letter.
const std::string samplePassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunMessage, ReadsTheStandardSampleRequest) {
  const auto message = StunMessage::parse(sampleRequest);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->messageClass(), StunClass::request);
  EXPECT_EQ(message->method(), stun::bindingMethod);
  // The attribute's length is 9, so the three padding spaces must not show up in the name.
  EXPECT_EQ(message->username(), "evtj:h6vY");
  EXPECT_EQ(message->priority(), 0x6e0001ffu);
  EXPECT_EQ(message->iceControlled(), 0x932ff9b151263b36ull);
  EXPECT_FALSE(message->iceControlling());
  EXPECT_TRUE(message->hasFingerprint());
  // Passes only if the header length is rewritten from 88 to 80 before hashing, because the sample
  // carries a FINGERPRINT after the HMAC.
  EXPECT_TRUE(message->hasValidIntegrity(halcyra::asBytes(samplePassword)));
  EXPECT_FALSE(message->hasValidIntegrity(halcyra::asBytes("VOkJxbRl1RmTxUk/WvJxBT")));
  EXPECT_FALSE(message->hasUnknownRequiredAttribute());
}

TEST(StunMessage, WritesWhatItReads) {
  const StunTransactionId id = randomTransactionId();
  const IceEndpoint mapped{{203, 0, 113, 9}, 40001};
  // The 9-byte username forces padding in the middle of the message, so the attributes after it
  // also prove that the reader and the writer agree on alignment.
  const auto bytes = StunMessageBuilder(StunClass::successResponse, stun::bindingMethod, id)
                         .addXorMappedAddress(mapped)
                         .addUsername("abcd:efgh")
                         .addPriority(7)
                         .addUseCandidate()
                         .addIceControlling(0x0102030405060708ull)
                         .finish(halcyra::asBytes("secret"), true);
  const auto message = StunMessage::parse(bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->messageClass(), StunClass::successResponse);
  EXPECT_EQ(message->transactionId(), id);
  EXPECT_EQ(message->mappedAddress(), mapped);
  EXPECT_EQ(message->username(), "abcd:efgh");
  EXPECT_EQ(message->priority(), 7u);
  EXPECT_TRUE(message->has(stun::Attribute::useCandidate));
  EXPECT_EQ(message->iceControlling(), 0x0102030405060708ull);
  EXPECT_TRUE(message->hasValidIntegrity(halcyra::asBytes("secret")));

  // Written with an empty key and no fingerprint, so the message ends with the error attribute,
  // and an absent HMAC must fail under any key.
  const auto error = StunMessageBuilder(StunClass::errorResponse, stun::bindingMethod, id)
                         .addErrorCode(stun::roleConflict, "Role Conflict")
                         .finish({}, false);
  const auto parsedError = StunMessage::parse(error);
  ASSERT_TRUE(parsedError);
  EXPECT_EQ(parsedError->messageClass(), StunClass::errorResponse);
  EXPECT_EQ(parsedError->errorCode(), 487);
  EXPECT_FALSE(parsedError->has(stun::Attribute::messageIntegrity));
  EXPECT_FALSE(parsedError->hasValidIntegrity(halcyra::asBytes("secret")));

  const auto indication =
      StunMessageBuilder(StunClass::indication, stun::bindingMethod, id).finish({}, true);
  ASSERT_TRUE(StunMessage::parse(indication));
  EXPECT_EQ(StunMessage::parse(indication)->messageClass(), StunClass::indication);
}

TEST(StunMessage, RefusesBrokenFraming) {
  // Each change works on a fresh copy, so the cases do not affect one another.
  auto mutate = [](auto change) {
    Bytes copy = sampleRequest;
    change(copy);
    return copy;
  };
  // The sample has 108 bytes and a length field of 0x58, or 88. Setting it to 0x5c claims 112
  // bytes, byte 107 is the last one of the fingerprint, and 0x7f in byte 22 turns the first
  // attribute's length into 0x7f10, far past the end.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"header only, cut", Bytes(sampleRequest.begin(), sampleRequest.begin() + 19)},
      {"truncated attribute", Bytes(sampleRequest.begin(), sampleRequest.end() - 2)},
      {"length too long", mutate([](Bytes& b) { b[3] = 0x5c; })},
      {"length not a multiple of four", mutate([](Bytes& b) { b[3] = 0x57; })},
      {"top bits set", mutate([](Bytes& b) { b[0] = 0x40; })},
      {"wrong magic cookie", mutate([](Bytes& b) { b[4] = 0x22; })},
      {"fingerprint mismatch", mutate([](Bytes& b) { b[107] ^= 1; })},
      {"attribute length past the end", mutate([](Bytes& b) { b[22] = 0x7f; })},
      {"attribute after fingerprint", [] {
         Bytes b = sampleRequest;
         b.insert(b.end(), {0x80, 0x22, 0x00, 0x00});
         // The length grows from 88 to 92 with the four appended bytes, so the message passes the
         // size check and parsing reaches the attributes.
         b[3] = static_cast<std::uint8_t>(b[3] + 4);
         return b;
       }()},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(StunMessage::parse(bytes)) << name;
}

TEST(StunMessage, IntegrityCoversEveryByteBeforeIt) {
  // A changed byte in a covered attribute breaks the integrity but not the framing,
  // once the fingerprint is recomputed by rewriting without it.
  Bytes changed(sampleRequest.begin(), sampleRequest.end() - 8);
  // The length drops from 88 to 80 to match the cut; otherwise parse would refuse the size and the
  // HMAC would not be tested.
  changed[3] = static_cast<std::uint8_t>(changed[3] - 8);
  changed[30] ^= 0x01;  // inside SOFTWARE
  const auto message = StunMessage::parse(changed);
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->hasValidIntegrity(halcyra::asBytes(samplePassword)));
}

TEST(StunMessage, IgnoresAttributesAfterIntegrity) {
  const StunTransactionId id = randomTransactionId();
  Bytes bytes = StunMessageBuilder(StunClass::request, stun::bindingMethod, id)
                    .addUsername("a:b")
                    .finish(halcyra::asBytes("pw"), false);
  // USE-CANDIDATE appended after MESSAGE-INTEGRITY is not covered and must not count.
  bytes.insert(bytes.end(), {0x00, 0x25, 0x00, 0x00});
  // Counts the four appended bytes, so the framing holds. The HMAC still verifies because
  // hasValidIntegrity sets its own length, which ends at MESSAGE-INTEGRITY.
  bytes[3] = static_cast<std::uint8_t>(bytes[3] + 4);
  const auto message = StunMessage::parse(bytes);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->hasValidIntegrity(halcyra::asBytes("pw")));
  EXPECT_FALSE(message->has(stun::Attribute::useCandidate));
}

TEST(StunMessage, ReportsUnknownComprehensionRequiredAttributes) {
  // 0x0030 lies below 0x8000 and must be reported; 0x8030 lies in the optional range. The one-byte
  // values also exercise padding by three.
  const auto bytes = StunMessageBuilder(StunClass::request, stun::bindingMethod, randomTransactionId())
                         .add(static_cast<stun::Attribute>(0x0030), halcyra::asBytes("x"))
                         .add(static_cast<stun::Attribute>(0x8030), halcyra::asBytes("y"))
                         .finish({}, true);
  const auto message = StunMessage::parse(bytes);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->hasUnknownRequiredAttribute());
}

TEST(StunMessage, MalformedAttributeValuesReadAsAbsent) {
  const auto id = randomTransactionId();
  // The framing is sound and each value is wrong in its own way: a priority of 3 bytes instead of
  // 4, a tie-breaker of 4 instead of 8, an error class of 7 where 6 is the highest, and an address
  // family of 2 instead of 1.
  const auto bytes = StunMessageBuilder(StunClass::successResponse, stun::bindingMethod, id)
                         .add(stun::Attribute::priority, Bytes{1, 2, 3})
                         .add(stun::Attribute::iceControlling, Bytes{1, 2, 3, 4})
                         .add(stun::Attribute::errorCode, Bytes{0, 0, 7, 1})
                         .add(stun::Attribute::xorMappedAddress, Bytes{0, 2, 0, 1, 1, 2, 3, 4})
                         .finish({}, false);
  const auto message = StunMessage::parse(bytes);
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->priority());
  EXPECT_FALSE(message->iceControlling());
  EXPECT_FALSE(message->errorCode());
  EXPECT_FALSE(message->mappedAddress());
}

// Bounded random input: the parser, every getter and an agent must survive anything.
TEST(StunMessage, SurvivesRandomAndMutatedInput) {
  // The fixed seed makes each run use the same inputs, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes;
    // Even rounds damage the sample, which keeps much of its structure; odd rounds start from
    // random bytes.
    if (round % 2 == 0) {
      bytes = sampleRequest;
      // Overwrites one to four positions; the same position can be hit twice, and a byte can get
      // its old value back.
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
      // About a third of these rounds also cut the message, to anything from 0 to 107 bytes.
      if (random() % 3 == 0) bytes.resize(random() % bytes.size());
    } else {
      bytes.resize(random() % 96);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      // Writes a plausible header so that more inputs get past the first checks and reach the
      // attribute loop. Eight bytes are needed because the cookie ends at index 7.
      if (bytes.size() >= 8) {
        bytes[0] &= 0x3f;
        bytes[2] = 0;
        // Matches the datagram when its size is a multiple of four from 20 up: 60 bytes give 40.
        // With 62 bytes the mask also gives 40, and parse refuses the mismatch; below 20 the
        // subtraction wraps, but such sizes are refused before the length is read.
        bytes[3] = static_cast<std::uint8_t>((bytes.size() - 20) & 0xfc);
        bytes[4] = 0x21, bytes[5] = 0x12, bytes[6] = 0xa4, bytes[7] = 0x42;
      }
    }
    const auto violation = stunPropertyViolation(bytes);
    // Stops at the first violation and prints which rule broke.
    ASSERT_TRUE(violation.empty()) << violation;
  }
}

}  // namespace
}  // namespace engine::traversal
