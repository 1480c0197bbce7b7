/*
 * Exercises LocalPathSelection from both sides: what make keeps of the attempts and the error, and
 * what the JSON form writes and accepts. The shared lan and pinned values serve as a filled
 * network and a filled TLS observation. Some records are compared as whole encoded texts with
 * their keys in alphabetical order, so a new key that is always written changes those
 * expectations.
 */
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalPathSelection.h"

#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"

namespace tovel {
namespace {

using json = nlohmann::json;

// Counts of 1 and interface index 7 set this apart from a default observation, so a network lost
// by make or by the round trip would show.
const LocalNetworkObservation lan{true, 1, 1, false, 0, 7};
const ShopTLSObservation pinned{ShopTLSStage::verified, std::string(64, 'a'), std::string(64, 'b'),
                                std::string(64, 'b')};

// Wraps an error without a throw at the call site. E is deduced from the argument, so the stored
// object keeps its concrete type, which the typed handlers in recordError need.
template <typename E>
std::exception_ptr errorOf(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST(LocalPathSelection, AttemptsAreClampedToZeroThroughThree) {
  // Pairs of given and stored attempts: 3 is the last value kept as it is, 4 already falls back to
  // 3, and the two 64-bit limits cover the extremes.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-1, 0}, {0, 0}, {1, 1}, {3, 3}, {4, 3}, {7, 3},
      {std::numeric_limits<std::int64_t>::min(), 0}, {std::numeric_limits<std::int64_t>::max(), 3},
  };
  for (const auto& [given, stored] : cases) {
    EXPECT_EQ(LocalPathSelection::make(lan, LocalPathStage::checkingHTTPS, given, nullptr, std::nullopt).attempts, stored)
        << given;
  }
}

TEST(LocalPathSelection, AnErrorIsKeptAsItsReportFormAndItsCaseWordOnly) {
  struct Case {
    const char* why;
    std::exception_ptr error;
    ConnectionErrorCode failure;
    std::optional<std::string> connectFailure;
    std::optional<std::string> httpFailure;
  } cases[] = {
      {"one of ours", errorOf(TovelError(TovelError::wrongShop)), {"TovelCore.TovelError", 19}, "wrongShop", std::nullopt},
      {"a refusal", errorOf(ShopHTTPError::rejected("Your account is locked: call 555-0100.")), {"other", 0}, std::nullopt,
       "rejected"},
      {"unavailable", errorOf(ShopHTTPError::unavailable()), {"other", 1}, std::nullopt, "unavailable"},
      {"an unexpected reply", errorOf(ShopHTTPError::invalidResponse()), {"other", 2}, std::nullopt, "invalidResponse"},
      {"a time-out of the platform", errorOf(PlatformError("NSURLErrorDomain", -1001)), {"NSURLErrorDomain", -1001},
       std::nullopt, std::nullopt},
      {"a foreign domain", errorOf(PlatformError("com.example.secret", 5)), {"other", 5}, std::nullopt, std::nullopt},
      {"not an error of the platform's kind", errorOf(std::runtime_error("boom")), {"other", 1}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The same TLS observation goes in with each error, to show that tls is stored whatever the
    // error is.
    const auto selection = LocalPathSelection::make(lan, LocalPathStage::httpsRejected, 3, c.error, pinned);
    EXPECT_EQ(selection.failure, c.failure) << c.why;
    EXPECT_EQ(selection.connectFailure, c.connectFailure) << c.why;
    EXPECT_EQ(selection.httpFailure, c.httpFailure) << c.why;
    EXPECT_EQ(selection.tls, pinned) << c.why;
    // Searching the encoded text covers the whole record at once, including fields that the
    // comparisons above do not name.
    const auto text = encodeJson(selection.toJson());
    EXPECT_EQ(text.find("555-0100"), std::string::npos) << "a refusal's message never reaches the record";
    EXPECT_EQ(text.find("boom"), std::string::npos);
  }
  // Without an error or a TLS observation, none of the four optionals may be set.
  const auto quiet = LocalPathSelection::make(lan, LocalPathStage::verified, 1, nullptr, std::nullopt);
  EXPECT_FALSE(quiet.failure || quiet.connectFailure || quiet.httpFailure || quiet.tls);
}

TEST(LocalPathSelection, WritesEveryKeyAndTheOptionalOnesOnlyWhenSet) {
  // The {} is a default observation: its false and zero values are written in full, while the four
  // optional keys are absent.
  const auto bare = LocalPathSelection::make({}, LocalPathStage::noPhysicalCandidate, 0, nullptr, std::nullopt);
  EXPECT_EQ(encodeJson(bare.toJson()),
            R"({"attempts":0,"network":{"activeSelfAddress":false,"onlinkMatches":0,"physicalIPv4Count":0,)"
            R"("querySucceeded":false,"selectedInterfaceIndex":0,"unspecifiedMaskFamilies":0},)"
            R"("stage":"noPhysicalCandidate"})");

  // An exception of a foreign type is written as domain "other" with code 1, and neither word key
  // appears.
  const auto foreign = LocalPathSelection::make(lan, LocalPathStage::httpsRejected, 2,
                                                errorOf(std::runtime_error("no")), std::nullopt);
  EXPECT_EQ(encodeJson(foreign.toJson()),
            R"({"attempts":2,"failure":{"code":1,"domain":"other"},"network":{"activeSelfAddress":false,)"
            R"("onlinkMatches":1,"physicalIPv4Count":1,"querySucceeded":true,"selectedInterfaceIndex":7,)"
            R"("unspecifiedMaskFamilies":0},"stage":"httpsRejected"})");

  // A TovelError fills connectFailure alone, so even this fullest record has no httpFailure.
  const auto full = LocalPathSelection::make(lan, LocalPathStage::httpsRejected, 3,
                                             errorOf(TovelError(TovelError::staleObservation)), pinned);
  const auto written = full.toJson();
  EXPECT_EQ(written["connectFailure"], "staleObservation");
  EXPECT_EQ(written["tls"], pinned.toJson());
  EXPECT_FALSE(written.contains("httpFailure"));
  EXPECT_EQ(LocalPathSelection::fromJson(written), full);

  // Takes each of the four stages through writing and reading, which needs both directions of the
  // name table to agree.
  for (auto stage : {LocalPathStage::noPhysicalCandidate, LocalPathStage::checkingHTTPS, LocalPathStage::verified,
                     LocalPathStage::httpsRejected}) {
    const auto selection = LocalPathSelection::make(lan, stage, 1, nullptr, std::nullopt);
    EXPECT_EQ(selection.toJson()["stage"], std::string(rawValue(stage)));
    EXPECT_EQ(LocalPathSelection::fromJson(selection.toJson()), selection);
  }
}

TEST(LocalPathSelection, ReadingNeedsItsThreeKeysReducesTheFailureAndChecksNothingElse) {
  // The valid starting point; each block below changes a copy, so one change cannot affect the
  // next check.
  const auto base = LocalPathSelection::make(lan, LocalPathStage::checkingHTTPS, 1, nullptr, std::nullopt).toJson();

  for (const char* key : {"network", "stage", "attempts"}) {
    auto missing = base;
    missing.erase(key);
    EXPECT_THROW(LocalPathSelection::fromJson(missing), DecodingError) << key;
  }
  auto unknownStage = base;
  unknownStage["stage"] = "skipped";
  EXPECT_THROW(LocalPathSelection::fromJson(unknownStage), DecodingError);

  auto stored = base;
  // 7 is above maximumAttempts and stays 7, because only make clamps. The failure below does
  // change: its foreign domain becomes "other" while code 9 is kept.
  stored["attempts"] = 7;
  stored["failure"] = {{"domain", "com.example.secret"}, {"code", 9}};
  stored["connectFailure"] = "notACase";
  stored["httpFailure"] = "teapot";
  stored["undeclared"] = true;
  const auto read = LocalPathSelection::fromJson(stored);
  EXPECT_EQ(read.attempts, 7);
  EXPECT_EQ(read.failure, (ConnectionErrorCode{"other", 9}));
  EXPECT_EQ(read.connectFailure, "notACase");
  EXPECT_EQ(read.httpFailure, "teapot");
  EXPECT_FALSE(read.tls);

  // A JSON null under an optional key must read like a missing key.
  auto nulls = base;
  nulls["failure"] = nullptr;
  nulls["tls"] = nullptr;
  EXPECT_EQ(LocalPathSelection::fromJson(nulls), LocalPathSelection::fromJson(base));
}

}  // namespace
}  // namespace tovel
