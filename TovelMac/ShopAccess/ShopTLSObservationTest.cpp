/*
 * Pins down the stored form of an observation: its exact JSON text, the round trip of each stage,
 * and the error raised for spoiled input.
 */
#include "TovelMac/ShopAccess/ShopTLSObservation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"

namespace tovel {
namespace {

// The three digests differ, so fields swapped on writing or reading would show up in the
// comparisons.
const std::string expectedIssuer(64, 'a');
const std::string expectedLeaf(64, 'b');
const std::string observedLeaf(64, 'c');

TEST(ShopTLSObservation, WritesItsFieldsAndTheObservedDigestOnlyWhenThereIsOne) {
  const ShopTLSObservation fresh{ShopTLSStage::notReached, expectedIssuer, expectedLeaf, std::nullopt};
  // The expected keys are in alphabetical order, which puts "stage" last although toJson lists it
  // first.
  EXPECT_EQ(encodeJson(fresh.toJson()),
            R"({"expectedIssuerSHA256":")" + expectedIssuer + R"(","expectedLeafSHA256":")" + expectedLeaf +
                R"(","stage":"notReached"})");

  const ShopTLSObservation mismatch{ShopTLSStage::leafMismatch, expectedIssuer, expectedLeaf, observedLeaf};
  EXPECT_EQ(mismatch.toJson()["observedLeafSHA256"], observedLeaf);
  EXPECT_EQ(ShopTLSObservation::fromJson(mismatch.toJson()), mismatch);
  EXPECT_EQ(ShopTLSObservation::fromJson(fresh.toJson()), fresh);
}

TEST(ShopTLSObservation, EveryStageReadsBackByItsCaseNameAndNoOtherTextDoes) {
  for (auto stage : {ShopTLSStage::notReached, ShopTLSStage::unexpectedHost, ShopTLSStage::policyRejected,
                     ShopTLSStage::chainRejected, ShopTLSStage::leafMismatch, ShopTLSStage::verified}) {
    // Even leafMismatch and verified are built without a digest here: the conversion does not
    // check that stage and digest fit together.
    const ShopTLSObservation observation{stage, expectedIssuer, expectedLeaf, std::nullopt};
    EXPECT_EQ(observation.toJson()["stage"], std::string(rawValue(stage)));
    EXPECT_EQ(ShopTLSObservation::fromJson(observation.toJson()).stage, stage);
  }
  auto json = ShopTLSObservation{ShopTLSStage::verified, expectedIssuer, expectedLeaf, observedLeaf}.toJson();
  // Names must match exactly: a capital letter, a trailing space and an empty text are each
  // refused.
  for (const char* unknown : {"Verified", "verified ", "pinned", ""}) {
    json["stage"] = unknown;
    try {
      ShopTLSObservation::fromJson(json);
      // Reached only when reading did not throw; an exception of another type passes the catch and
      // fails the test too.
      ADD_FAILURE() << unknown;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted) << unknown;
    }
  }
  // A valid stage is put back first, so the missing key is the only cause left for the throw.
  json["stage"] = "verified";
  json.erase("expectedLeafSHA256");
  EXPECT_THROW(ShopTLSObservation::fromJson(json), DecodingError);
}

}  // namespace
}  // namespace tovel
