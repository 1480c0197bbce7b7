/*
 * Checks signal validation, JSON form and printing against one valid signal and a fixed time. The
 * refusal tests start from validSignal and break it in one place, so the starting signal has to
 * remain valid for them to mean anything.
 */
#include "host/internal/traversal/Signal.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "host/internal/common/Json.h"
#include "host/internal/traversal/testing/SignalSkeleton.h"

namespace engine::traversal {
namespace {

// Passed to both the skeleton and validate, so the results do not depend on the real clock.
constexpr std::int64_t now = 1'750'000'000;

Signal validSignal() {
  Signal s = signalSkeleton("client", "00112233445566778899aabbccddeeff", now);
  // Username and password have the shortest accepted lengths, 4 and 22, so removing one character
  // from either is enough to break it.
  s.username = "abcd";
  s.password = "abcdefghijklmnopqrstuv";
  s.candidates = {"1 1 udp 2130706431 11.0.0.3 50000 typ host",
                  "2 1 udp 1694498815 11.0.0.1 40000 typ srflx raddr 10.77.0.2 rport 40000"};
  return s;
}

TEST(Signal, AcceptsAWellFormedSignal) { EXPECT_TRUE(validSignal().validate(now, true)); }

TEST(Signal, RefusesEveryBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Signal&)> change;
  };
  // Numeric cases sit one step past a limit: 61 s ahead against 60, or a lifetime of 10 + 14391 =
  // 14401 s against 14400. The extreme times would overflow a plain 64-bit subtraction.
  const std::vector<Case> cases = {
      {"version 2", [](Signal& s) { s.version = 2; }},
      {"short session", [](Signal& s) { s.sessionID.resize(30); }},
      {"session not hex", [](Signal& s) { s.sessionID[0] = 'g'; }},
      {"side word", [](Signal& s) { s.side = "server"; }},
      {"upper-case site", [](Signal& s) { s.siteID = "0F0E0D0C-0B0A-4908-8706-050403020100"; }},
      {"site hash 31 bytes", [](Signal& s) { s.siteHash.resize(62); }},
      {"host key unpadded", [](Signal& s) { s.hostKey.pop_back(); }},
      {"zero peer key", [](Signal& s) { s.peerKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }},
      {"same keys", [](Signal& s) { s.peerKey = s.hostKey; }},
      {"public peer address", [](Signal& s) { s.peerAddress = "8.8.8.8"; }},
      {"mapped peer address", [](Signal& s) { s.peerAddress = "::ffff:10.44.0.2"; }},
      {"zoned peer address", [](Signal& s) { s.peerAddress = "fd00::2%eth0"; }},
      {"created 61 s ahead", [](Signal& s) { s.created = now + 61, s.expires = now + 100; }},
      {"created too long ago", [](Signal& s) { s.created = now - 14461, s.expires = now + 1; }},
      {"expired", [](Signal& s) { s.expires = now; }},
      {"lifetime over 4 h", [](Signal& s) { s.created = now - 10, s.expires = now + 14391; }},
      {"expiry too far", [](Signal& s) { s.created = now + 60, s.expires = now + 14461; }},
      {"extreme times", [](Signal& s) { s.created = INT64_MIN, s.expires = INT64_MAX; }},
      {"short user fragment", [](Signal& s) { s.username = "abc"; }},
      {"user fragment character", [](Signal& s) { s.username = "ab:cd"; }},
      {"password of 21", [](Signal& s) { s.password.resize(21); }},
      {"no candidates", [](Signal& s) { s.candidates.clear(); }},
      {"nine candidates",
       [](Signal& s) {
         s.candidates.clear();
         for (int i = 0; i < 9; ++i) {
           // The ports differ, so the nine texts are distinct and valid by themselves, and only
           // their number breaks a rule.
           s.candidates.push_back("1 1 udp 2130706431 11.0.0.3 " + std::to_string(50000 + i) + " typ host");
         }
       }},
      {"repeated candidate", [](Signal& s) { s.candidates[1] = s.candidates[0]; }},
      {"private candidate", [](Signal& s) { s.candidates[0] = "1 1 udp 2130706431 10.0.0.3 50000 typ host"; }},
      {"relayed candidate",
       [](Signal& s) { s.candidates[0] = "1 1 udp 16777215 11.0.0.3 50000 typ relay raddr 11.0.0.9 rport 1"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    Signal s = validSignal();
    c.change(s);
    const auto status = s.validate(now, true);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), common::errors::invalidOrExpiredConnectionCode) << c.name;
  }
}

TEST(Signal, BoundariesOfTheTimeRulesPass) {
  Signal ahead = validSignal();
  ahead.created = now + 60;
  // Meets three limits exactly: created 60 s ahead, expiring 14460 s from now, and a lifetime of
  // 14400 s.
  ahead.expires = now + 14460;
  EXPECT_TRUE(ahead.validate(now, true));
  Signal old = validSignal();
  old.created = now - 14460;
  old.expires = now + 1;
  EXPECT_FALSE(old.validate(now, true));  // a lifetime of 14461 seconds
  // With expiry at now + 1 the lifetime is now exactly 14400 s, which is allowed.
  old.created = now - 14399;
  EXPECT_TRUE(old.validate(now, true));
}

// The same signal is judged twice, so the flag alone makes the difference.
TEST(Signal, PrivateCandidatesPassWithoutPublicOnly) {
  Signal s = validSignal();
  s.candidates = {"1 1 udp 2130706431 10.0.0.3 50000 typ host"};
  EXPECT_TRUE(s.validate(now, false));
  EXPECT_FALSE(s.validate(now, true));
}

TEST(Signal, JsonKeepsRecordOrderAndRoundTrips) {
  const Signal s = validSignal();
  const auto text = common::EncodeJSON(s);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"version\":1,\"sessionID\":\"00112233445566778899aabbccddeeff\",\"side\":"));
  // The text fixes the skeleton's expiry at 80 s after now and shows that the credentials follow
  // it directly. A reordering of jsonFields would fail here.
  EXPECT_NE(text->find("\"expires\":1750000080,\"username\":\"abcd\",\"password\":"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\"candidates\":[\"1 1 udp 2130706431 11.0.0.3 50000 typ host\","
                              "\"2 1 udp 1694498815 11.0.0.1 40000 typ srflx raddr 10.77.0.2 rport 40000\"]}"));
  Signal back;
  ASSERT_TRUE(common::DecodeStrictJSON(halcyra::asBytes(*text), back));
  // Compares every field through the defaulted equality, so a field missing from jsonFields would
  // show up unless it held its default value.
  EXPECT_EQ(back, s);
}

TEST(Signal, StrictReadingRefusesWrongTypesAndUndeclaredKeys) {
  const std::string good = *common::EncodeJSON(validSignal());
  // Each pair is a text to find and its replacement: an undeclared key, a string and a fraction in
  // place of an integer, a number beyond the signed 64-bit range, and a number among the candidate
  // strings.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"\"version\":1", "\"version\":1,\"extra\":1"},
      {"\"version\":1", "\"version\":\"1\""},
      {"\"version\":1", "\"version\":1.0"},
      {"\"created\":1749999990", "\"created\":18446744073709551615"},
      {"\"candidates\":[", "\"candidates\":[1,"},
  };
  for (const auto& [from, to] : changes) {
    std::string text = good;
    // The searched text must occur in the document, or replace throws; the creation time
    // 1749999990 is now minus 10.
    text.replace(text.find(from), from.size(), to);
    Signal out;
    EXPECT_FALSE(common::DecodeStrictJSON(halcyra::asBytes(text), out)) << text;
  }
  // A document without its version reads but never validates.
  std::string text = good;
  // Twelve characters are the key, its colon, the digit and the comma, so what remains is still
  // valid JSON.
  text.replace(text.find("\"version\":1,"), 12, "");
  Signal missing;
  ASSERT_TRUE(common::DecodeStrictJSON(halcyra::asBytes(text), missing));
  // The version stays at its default of zero, which validate refuses.
  EXPECT_FALSE(missing.validate(now, true));
}

// The whole output is compared, so any field added to it would fail the test.
TEST(Signal, DescribesItselfWithoutItsSecrets) {
  std::ostringstream out;
  out << validSignal();
  EXPECT_EQ(out.str(), "<private short-lived connection code>");
}

}  // namespace
}  // namespace engine::traversal
