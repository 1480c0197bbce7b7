/*
 * Pins down the outward form of TovelError: names, numeric codes, domain, JSON and comparison. The
 * expected names are a second list, apart from the table in the implementation, so a reordered
 * enum or a misspelt name shows up as a difference between the two. The remaining tests feed near
 * misses to the readers and check which kind of DecodingError comes back.
 */
#include "TovelCore/Foundation/TovelError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/ConnectionErrorCode.h"

namespace tovel {
namespace {

// The order is the code that reports carry; written out here independently.
const char* const expectedNames[] = {
    "invalidConfiguration", "unsupportedVersion", "untrustedSite", "invalidSignature", "expiredInvitation",
    "futureInvitation", "wrongDevice", "replayedInvitation", "revokedDevice", "notApproved", "staleDecision",
    "invalidTransition", "staleObservation", "storageUnavailable", "corruptStorage", "unsafeStorage",
    "keyUnavailable", "invalidKey", "foundationOnly", "wrongShop", "wrongMember", "deviceKeyReused",
    "cleanupRequired", "restartRequired", "componentApprovalRequired", "componentActivationTimedOut",
};

// The loop runs over expectedNames, so a new case is covered only once its name is appended there.
TEST(TovelError, EachCaseHasItsNameAndItsPositionAsCode) {
  for (std::int64_t code = 0; code < static_cast<std::int64_t>(std::size(expectedNames)); ++code) {
    const TovelError error(static_cast<TovelErrorCode>(code));
    SCOPED_TRACE(expectedNames[code]);
    EXPECT_EQ(error.rawValue(), expectedNames[code]);
    EXPECT_STREQ(error.what(), expectedNames[code]);
    EXPECT_EQ(error.domain(), "TovelCore.TovelError");
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.underlying(), nullptr);
    EXPECT_EQ(TovelError::fromRawValue(expectedNames[code]), error);
  }
  // Two fixed anchors that do not depend on the list above: invalidKey is the 18th case and so has
  // code 17, and the last of the 26 has code 25.
  EXPECT_EQ(TovelError(TovelError::invalidKey).code(), 17);
  EXPECT_EQ(TovelError(TovelError::componentActivationTimedOut).code(), 25);
}

TEST(TovelError, OnlyTheExactCaseNameCreatesACase) {
  EXPECT_EQ(TovelError::fromRawValue("invalidKey"), TovelError(TovelError::invalidKey));
  // "17" is the numeric code of invalidKey; a code given as text must not be taken for a name.
  for (std::string_view text : {"InvalidKey", "invalidkey", "INVALIDKEY", "invalidKey ", " invalidKey", "", "17",
                                "invalid_key", "other"}) {
    EXPECT_FALSE(TovelError::fromRawValue(text).has_value()) << text;
  }
  // The length 11 takes in the zero byte after the ten letters. A comparison that stopped at the
  // zero byte would wrongly accept this text.
  EXPECT_FALSE(TovelError::fromRawValue(std::string_view("invalidKey\0", 11)).has_value());
}

TEST(TovelError, JsonFormIsTheCaseNameAndAnyOtherValueIsADecodingError) {
  EXPECT_EQ(TovelError(TovelError::wrongShop).toJson(), nlohmann::json("wrongShop"));
  EXPECT_EQ(TovelError::fromJson(nlohmann::json("wrongShop")), TovelError(TovelError::wrongShop));

  const struct {
    nlohmann::json value;
    DecodingError::Kind kind;
  } bad[] = {
      {"WrongShop", DecodingError::Kind::dataCorrupted},
      {"", DecodingError::Kind::dataCorrupted},
      {19, DecodingError::Kind::typeMismatch},
      {nullptr, DecodingError::Kind::valueNotFound},
  };
  // The number 19 is the code of wrongShop, yet it fails by its type: JSON carries names, not
  // codes.
  for (const auto& c : bad) {
    try {
      TovelError::fromJson(c.value);
      ADD_FAILURE() << c.value.dump() << " was accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.value.dump();
      EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
    }
  }
}

TEST(TovelError, ComparesByCase) {
  // The right-hand side is a bare TovelErrorCode, so this also relies on the implicit constructor.
  EXPECT_EQ(TovelError(TovelError::wrongShop), TovelError::wrongShop);
  EXPECT_NE(TovelError(TovelError::wrongShop), TovelError::wrongMember);
}

}  // namespace
}  // namespace tovel
