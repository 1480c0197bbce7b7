/*
 * Pins the WireGuard cryptographic primitives to fixed vectors and to each other. Small helpers
 * turn hex and strings into the byte views and fixed-size secrets that the calls take, and results
 * are mostly compared as lower-case hex so that a mismatch prints readably. Besides known answers,
 * the cases check relations that protocol code can lean on: one-shot and split input agree,
 * sealing and opening are inverse, both sides of a key exchange agree, and altered input is
 * refused. No test depends on another; only the AEAD tests reuse one cipher object over several
 * calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Hex.h"
#include "host/internal/wireguard/Aead.h"
#include "host/internal/wireguard/Blake2s.h"
#include "host/internal/wireguard/Tai64n.h"
#include "host/internal/wireguard/X25519.h"

namespace engine::wireguard {
namespace {

using halcyra::Bytes;

// The decoded value is taken without a check, so each vector must be well-formed lower-case hex.
Bytes hex(std::string_view text) { return *halcyra::decodeLowerHex(text); }
std::string hexOf(std::span<const std::uint8_t> bytes) { return halcyra::lowerHex(bytes); }
// Returns a view, not a copy: the characters must outlive the call that uses it, as literals and
// named strings do here.
std::span<const std::uint8_t> text(std::string_view value) {
  return {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()};
}

// Reads exactly N bytes from the decoded text, so the text needs at least 2 * N digits: 64 for a
// 32-byte key.
template <std::size_t N>
SecretArray<N> secret(std::string_view hexText) {
  auto bytes = hex(hexText);
  return SecretArray<N>(std::span<const std::uint8_t, N>(bytes.data(), N));
}

const std::string key0to31 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Expected values come from hashlib and python3-cryptography, or the RFCs named.
TEST(Blake2sTest, HashHmacAndMacMatchIndependentImplementations) {
  EXPECT_EQ(hexOf(blake2s::hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as one concatenated message, and an empty part in the middle adds nothing.
  EXPECT_EQ(hexOf(blake2s::hash({text("a"), text(""), text("bc")})), hexOf(blake2s::hash({text("abc")})));

  auto key = hex(key0to31);
  std::array<std::uint8_t, 32> out{};
  blake2s::hmac(key, {text("Wire"), text("Guard")}, out);
  EXPECT_EQ(hexOf(out), "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d");
  // An empty key and an empty message are valid input and still give a full 32-byte result.
  blake2s::hmac({}, {}, out);
  EXPECT_EQ(hexOf(out), "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd");

  // The MAC is 16 bytes, 32 hex digits, whether the key has 32 bytes, as here, or 16, as in the
  // next check.
  EXPECT_EQ(hexOf(blake2s::mac(key, text("mac1 input"))), "01d9e4fac8db151c5cf943a5507bf053");
  EXPECT_EQ(hexOf(blake2s::mac(std::span(key).first(16), text("mac2 input"))), "3a1e6f4bbbabc010d1b3d7aea9ff8798");
}

TEST(Blake2sTest, KdfOutputsChainFromOneExtractStep) {
  auto chain = hex(key0to31);
  SymmetricKey a, b, c, onlyFirst;
  blake2s::kdf(std::span<const std::uint8_t, 32>(chain.data(), 32), text("input"), &a, &b, &c);
  // Null outputs are allowed, and asking for fewer keys must not change the first one.
  blake2s::kdf(std::span<const std::uint8_t, 32>(chain.data(), 32), text("input"), &onlyFirst, nullptr, nullptr);
  EXPECT_EQ(a.array(), onlyFirst.array());
  // T1 = HMAC(PRK, 0x01), T2 = HMAC(PRK, T1 || 0x02), T3 = HMAC(PRK, T2 || 0x03).
  std::array<std::uint8_t, 32> prk{}, expected{};
  // The extract step is keyed with the chain value and run over the input; its result keys each
  // expand step below.
  blake2s::hmac(chain, {text("input")}, prk);
  const std::uint8_t two = 2, three = 3;
  blake2s::hmac(prk, {a.span(), std::span(&two, 1)}, expected);
  EXPECT_EQ(b.array(), expected);
  blake2s::hmac(prk, {b.span(), std::span(&three, 1)}, expected);
  EXPECT_EQ(c.array(), expected);
}

TEST(AeadTest, ChaChaPolySealsWithTheCounterNonceAndRefusesTampering) {
  auto key = secret<32>(key0to31);
  aead::ChaChaPoly cipher;
  std::string plain = "a transport payload";
  Bytes sealed(plain.size() + aead::tagSize);
  // Each byte of the counter differs, so a wrong byte order in the nonce would change the result.
  // The output is 19 bytes of ciphertext followed by a 16-byte tag, 35 in all.
  ASSERT_TRUE(cipher.seal(key.span(), 0x0102030405060708ULL, text(plain), text("ad"), sealed.data()));
  EXPECT_EQ(hexOf(sealed), "9169d996ca5799680bd95eec031918d48f679656b6c891ad8ce1d7779c9d1094b93230");

  Bytes opened(plain.size());
  ASSERT_TRUE(cipher.open(key.span(), 0x0102030405060708ULL, sealed, text("ad"), opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);

  struct Case {
    const char* what;
    std::uint64_t counter;
    std::string ad;
    // Index of the sealed byte to alter, or SIZE_MAX to leave the message intact and vary only the
    // counter or the associated data.
    std::size_t flip;
  };
  // Each case departs from the valid call in one respect, so a refusal can be put down to that
  // input alone. The last one alters byte 34, the end of the tag.
  for (const Case& c : {Case{"other counter", 0x0102030405060709ULL, "ad", SIZE_MAX},
                        Case{"other ad", 0x0102030405060708ULL, "AD", SIZE_MAX},
                        Case{"flipped body", 0x0102030405060708ULL, "ad", 3},
                        Case{"flipped tag", 0x0102030405060708ULL, "ad", sealed.size() - 1}}) {
    Bytes copy = sealed;
    if (c.flip != SIZE_MAX) copy[c.flip] ^= 1;
    EXPECT_FALSE(cipher.open(key.span(), c.counter, copy, text(c.ad), opened.data())) << c.what;
  }
  // Fifteen bytes cannot even hold the tag, so the length has to be refused before a plaintext
  // size is derived from it.
  EXPECT_FALSE(cipher.open(key.span(), 0, std::span(sealed).first(15), {}, opened.data()));

  // In place, as the data path uses it.
  Bytes buffer(plain.begin(), plain.end());
  // Room for the tag is made before any span is taken, since growing the vector may move its
  // bytes.
  buffer.resize(plain.size() + aead::tagSize);
  ASSERT_TRUE(cipher.seal(key.span(), 0x0102030405060708ULL, std::span(buffer).first(plain.size()), text("ad"),
                          buffer.data()));
  EXPECT_EQ(buffer, sealed);
}

// One object serves packets of several sessions in any order, as a worker thread does:
// whatever key and nonce came before, and after a refused packet, each result is the
// one a fresh object gives.
TEST(AeadTest, ChaChaPolyKeepsNoStateFromOneCallToTheNext) {
  auto keyA = secret<32>(key0to31);
  auto keyB = secret<32>("1f165574c90426eab7f9e0b08e478fbab5d31cd5695187a22647cb6846d9590f");
  struct Step {
    // Points at one of the two keys above; the address is compared later to pick the other key.
    const SymmetricKey* key;
    std::uint64_t counter;
    std::string plain;
    bool tamper;  // open a copy with a flipped byte first
  };
  const std::string longText(1400, 'q');
  // Keys alternate while counters repeat across them, and long, short and empty messages follow
  // one another, so a leftover key, nonce or length would show. No key meets the same counter
  // twice.
  const Step steps[] = {{&keyA, 0, "first", false},      {&keyA, 1, longText, false}, {&keyB, 0, "other", true},
                        {&keyA, 2, "back to a", true},   {&keyB, 1, longText, false}, {&keyB, 2, "", false},
                        {&keyA, 3, "a again", false}};
  aead::ChaChaPoly shared;
  for (const Step& step : steps) {
    // A new object for each step supplies the reference result, with no earlier call that could
    // influence it.
    aead::ChaChaPoly fresh;
    Bytes expected(step.plain.size() + aead::tagSize), sealed(expected.size());
    ASSERT_TRUE(fresh.seal(step.key->span(), step.counter, text(step.plain), text("ad"), expected.data()));
    ASSERT_TRUE(shared.seal(step.key->span(), step.counter, text(step.plain), text("ad"), sealed.data()));
    EXPECT_EQ(hexOf(sealed), hexOf(expected)) << step.counter << ": " << step.plain.substr(0, 10);
    Bytes opened(step.plain.size());
    // The altered copy goes first, so that the genuine message is opened by an object that has
    // just refused one.
    if (step.tamper) {
      Bytes copy = sealed;
      copy[0] ^= 1;
      EXPECT_FALSE(shared.open(step.key->span(), step.counter, copy, text("ad"), opened.data()));
    }
    ASSERT_TRUE(shared.open(step.key->span(), step.counter, sealed, text("ad"), opened.data()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), step.plain);
    const SymmetricKey& otherKey = step.key == &keyA ? keyB : keyA;
    // Ends each round with a refusal under the wrong key, so the next step's seal starts from that
    // state. The plaintext was compared before this, as the same output buffer is passed again.
    EXPECT_FALSE(shared.open(otherKey.span(), step.counter, sealed, text("ad"), opened.data()));
  }
}

TEST(AeadTest, HChaCha20MatchesTheXChaChaDraftVector) {
  auto key = secret<32>(key0to31);
  auto nonce = hex("000000090000004a0000000031415927");
  std::array<std::uint8_t, 32> out{};
  aead::hchacha20(key.span(), std::span<const std::uint8_t, 16>(nonce.data(), 16), out);
  EXPECT_EQ(hexOf(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(AeadTest, XChaChaPolyMatchesTheXChaChaDraftVector) {
  auto key = secret<32>("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  Bytes sealed(plain.size() + aead::tagSize);
  auto nonceSpan = std::span<const std::uint8_t, aead::xNonceSize>(nonce.data(), aead::xNonceSize);
  ASSERT_TRUE(aead::xseal(key.span(), nonceSpan, text(plain), ad, sealed.data()));
  EXPECT_EQ(hexOf(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da976"
            "8812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  Bytes opened(plain.size());
  EXPECT_TRUE(aead::xopen(key.span(), nonceSpan, sealed, ad, opened.data()));
  // Alters the sealed bytes themselves, so this has to follow the successful open.
  sealed[0] ^= 0x80;
  EXPECT_FALSE(aead::xopen(key.span(), nonceSpan, sealed, ad, opened.data()));
}

TEST(X25519Test, Rfc7748VectorsAndTheAllZeroRefusal) {
  auto alice = secret<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  auto bob = secret<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  auto alicePublic = x25519::publicKey(alice);
  auto bobPublic = x25519::publicKey(bob);
  // Stops the test here if either key is missing, because both are dereferenced below.
  ASSERT_TRUE(alicePublic && bobPublic);
  EXPECT_EQ(hexOf(*alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(*bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  SymmetricKey shared1, shared2;
  ASSERT_TRUE(x25519::sharedSecret(alice, *bobPublic, shared1));
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  ASSERT_TRUE(x25519::sharedSecret(bob, *alicePublic, shared2));
  EXPECT_EQ(hexOf(shared1.span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(shared1.array(), shared2.array());

  // Low-order points give an all-zero secret, which must be refused.
  for (std::string lowOrder : {std::string(64, '0'), std::string("0100000000000000000000000000000000000000000000000000000000000000")}) {
    auto bytes = hex(lowOrder);
    PublicKey point{};
    std::copy(bytes.begin(), bytes.end(), point.begin());
    SymmetricKey out;
    EXPECT_FALSE(x25519::sharedSecret(alice, point, out)) << lowOrder;
    // A refused exchange must leave no key material behind in the output.
    EXPECT_TRUE(out.isZero());
  }

  auto generated = x25519::generatePrivateKey();
  // Random keys have no expected value, but clamping fixes some bits: the low three of the first
  // byte are clear, and the top two of the last are 01, which puts that byte between 0x40 and
  // 0x7f.
  EXPECT_EQ(generated.data()[0] & 7, 0);
  EXPECT_EQ(generated.data()[31] & 0xc0, 0x40);
}

TEST(Tai64nTest, EncodesTaiSecondsAndWhitenedNanosecondsBigEndian) {
  using namespace std::chrono;
  // One second becomes 2^62 + 10 + 1, hence the final 0b. Whitening clears the low 24 bits of the
  // nanoseconds, so 0x12345678 becomes 0x12000000; one step is 16777216 ns, about 17 ms.
  auto stamp = tai64n(seconds(1) + nanoseconds(0x12345678));
  EXPECT_EQ(hexOf(stamp), "400000000000000b" "12000000");
  EXPECT_TRUE(tai64nAfter(tai64n(seconds(2)), stamp));
  // The comparison is strict: a timestamp does not count as later than itself.
  EXPECT_FALSE(tai64nAfter(stamp, stamp));
  // Within one whitening step the timestamps are equal, so a replay is still caught.
  EXPECT_EQ(tai64n(seconds(5) + nanoseconds(1)), tai64n(seconds(5) + nanoseconds(2)));
}

}  // namespace
}  // namespace engine::wireguard
