/*
 * Checks which domains survive reduction, how thrown objects of several kinds map to a domain and
 * code, and how nested errors and JSON text are handled. Most cases build a PlatformError, because
 * it reports exactly the domain and code it was given, and compare the result with a literal pair.
 * The expected domains are spelled out here, so an entry dropped from the implementation's list
 * makes a test fail. The reading tests go through parsed JSON text and separate values that are
 * reduced from input that must throw.
 */
#include "TovelCore/Foundation/ConnectionErrorCode.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {
namespace {

// An error type without a domain of its own: the platform names it after its type
// and numbers it by case position.
class TypeNamedError : public Error {
 public:
  // This domain is on no list, so reduction is expected to give ("other", 2): the type name is
  // lost and the number stays.
  std::string domain() const override { return "TovelMac.ShopHTTPError"; }
  std::int64_t code() const override { return 2; }
};

// Written out from the allow-list, independently of the implementation.
const char* const allowedDomains[] = {
    "NEVPNErrorDomain",           "NEVPNConnectionErrorDomain",   "NEProviderErrorDomain",
    "NETunnelProviderErrorDomain", "NEVPNConnectionErrorDomainPlugin", "NEAgentErrorDomain",
    "NEConfigurationErrorDomain", "OSSystemExtensionErrorDomain", "NSOSStatusErrorDomain",
    "NSPOSIXErrorDomain",         "NSCocoaErrorDomain",           "NSMachErrorDomain",
    "NSURLErrorDomain",           "kCFErrorDomainCFNetwork",      "TovelCore.TovelError",
    "TovelMac.KeychainFailure",   "com.halcyra.tovel.keychain",   "com.halcyra.tovel.engine",
};

// Builds one link of an error chain. A chain is therefore written innermost first, since a link
// needs its cause to exist already.
std::shared_ptr<const Error> platform(std::string domain, std::int64_t code,
                                      std::shared_ptr<const Error> underlying = nullptr) {
  return std::make_shared<PlatformError>(std::move(domain), code, std::move(underlying));
}

TEST(ConnectionErrorCode, KeepsEveryListedDomainAndTheHandoffDomain) {
  for (const char* domain : allowedDomains) {
    // A negative code shows that the sign passes through unchanged.
    EXPECT_EQ(ConnectionErrorCode::from(PlatformError(domain, -7)), (ConnectionErrorCode{domain, -7}));
  }
  // The handoff domain is absent from allowedDomains and is checked separately here, which
  // completes the three suffixes of the application's own prefix.
  EXPECT_EQ(ConnectionErrorCode::from(PlatformError("com.halcyra.tovel.handoff", 2)),
            (ConnectionErrorCode{"com.halcyra.tovel.handoff", 2}));
}

// The inputs are mostly near misses: changed letter case, the bare prefix with and without its
// dot, a suffix with one character too many, and a listed name with a blank on either side. They
// fail if matching ever becomes case-blind, trimmed or prefix-based. "other" is not on the list
// either and simply maps to itself.
TEST(ConnectionErrorCode, ReducesEveryOtherDomainToOtherAndKeepsTheCode) {
  for (std::string_view domain : {"com.example.failure", "nsposixerrordomain", "NSPosixErrorDomain",
                                  "TovelCore.tovelError", "Com.halcyra.tovel.handoff", "com.halcyra.tovel",
                                  "com.halcyra.tovel.", "com.halcyra.tovel.handoff2", "com.halcyra.tovel.other",
                                  " NSURLErrorDomain", "NSURLErrorDomain ", "", "other"}) {
    EXPECT_EQ(ConnectionErrorCode::from(PlatformError(std::string(domain), 42)), (ConnectionErrorCode{"other", 42}))
        << '"' << domain << '"';
  }
}

TEST(ConnectionErrorCode, SeesEachKindOfErrorThroughItsPlatformForm) {
  // The numbers are written as literals because they end up in reports: reordering the enumerators
  // would change what 17, 0 or 19 means to a reader.
  EXPECT_EQ(ConnectionErrorCode::from(TovelError(TovelError::invalidKey)),
            (ConnectionErrorCode{"TovelCore.TovelError", 17}));
  EXPECT_EQ(ConnectionErrorCode::from(TovelError(TovelError::invalidConfiguration)),
            (ConnectionErrorCode{"TovelCore.TovelError", 0}));
  EXPECT_EQ(ConnectionErrorCode::from(TypeNamedError()), (ConnectionErrorCode{"other", 2}));
  // A decoding error reports a platform domain that is on the list, so both parts survive.
  EXPECT_EQ(ConnectionErrorCode::from(DecodingError(DecodingError::Kind::keyNotFound, "siteID")),
            (ConnectionErrorCode{"NSCocoaErrorDomain", 4865}));
  // The message text must not leak into the result, so nothing but the fixed pair is left.
  EXPECT_EQ(ConnectionErrorCode::from(std::runtime_error("free text")), (ConnectionErrorCode{"other", 1}));
  // The pointer overload has to recover the real type by rethrowing; otherwise this would read
  // ("other", 1).
  EXPECT_EQ(ConnectionErrorCode::from(std::make_exception_ptr(TovelError(TovelError::wrongShop))),
            (ConnectionErrorCode{"TovelCore.TovelError", 19}));
  // A thrown int is no std::exception, which exercises the catch-all branch; the 42 is not taken
  // over as the code.
  EXPECT_EQ(ConnectionErrorCode::from(std::make_exception_ptr(42)), (ConnectionErrorCode{"other", 1}));
  // A null pointer must be answered without being rethrown.
  EXPECT_EQ(ConnectionErrorCode::from(std::exception_ptr()), (ConnectionErrorCode{"other", 1}));
}

// Five errors lie under outer, so the walk has to stop after c. Foreign domains in the chain still
// take a place: b appears as ("other", 2) and is not skipped.
TEST(ConnectionErrorCode, UnderlyingChainListsAtMostThreeNearestFirst) {
  // outer -> a -> b -> c -> d -> e
  auto e = platform("NSPOSIXErrorDomain", 5);
  auto d = platform("com.example.d", 4, e);
  auto c = platform("NSURLErrorDomain", -1004, d);
  auto b = platform("com.example.b", 2, c);
  auto a = platform("NSCocoaErrorDomain", 1, b);
  const PlatformError outer("NEVPNErrorDomain", 9, a);

  EXPECT_EQ(ConnectionErrorCode::underlyingChain(outer),
            (std::vector<ConnectionErrorCode>{{"NSCocoaErrorDomain", 1}, {"other", 2}, {"NSURLErrorDomain", -1004}}));
  // Starting at c leaves two links, d and e, so the list ends because the chain does and not
  // because of the limit.
  EXPECT_EQ(ConnectionErrorCode::underlyingChain(*c),
            (std::vector<ConnectionErrorCode>{{"other", 4}, {"NSPOSIXErrorDomain", 5}}));
  // Three ways to get an empty list: a platform error without a cause, an application error
  // without one, and an exception that is not an Error.
  EXPECT_TRUE(ConnectionErrorCode::underlyingChain(*e).empty());
  EXPECT_TRUE(ConnectionErrorCode::underlyingChain(TovelError(TovelError::wrongShop)).empty());
  EXPECT_TRUE(ConnectionErrorCode::underlyingChain(std::runtime_error("x")).empty());
}

TEST(ConnectionErrorCode, JsonFormHasDomainAndCode) {
  // The expected text has "code" first although toJson names "domain" first, because nlohmann's
  // default object type keeps its keys sorted.
  EXPECT_EQ(encodeJson(ConnectionErrorCode{"NSPOSIXErrorDomain", 13}.toJson()),
            R"({"code":13,"domain":"NSPOSIXErrorDomain"})");
}

// The cases cover a foreign domain, a kept one, a wrong-case spelling with the keys swapped, an
// additional key that is ignored, and "other", which reads back unchanged.
TEST(ConnectionErrorCode, ReadingAppliesTheAllowListAgain) {
  const struct {
    const char* text;
    ConnectionErrorCode expected;
  } cases[] = {
      {R"({"domain":"com.example.failure","code":3})", {"other", 3}},
      {R"({"domain":"NSURLErrorDomain","code":-1009})", {"NSURLErrorDomain", -1009}},
      {R"({"code":-1009,"domain":"nsurlerrordomain"})", {"other", -1009}},
      {R"({"domain":"com.halcyra.tovel.handoff","code":1,"extra":[1,2]})", {"com.halcyra.tovel.handoff", 1}},
      {R"({"domain":"other","code":7})", {"other", 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionErrorCode::fromJson(nlohmann::json::parse(c.text)), c.expected) << c.text;
  }
}

// A missing key, an explicit null and a wrong type must stay distinguishable by kind. The array
// case fails before any key is looked up, in the reader's constructor.
TEST(ConnectionErrorCode, ReadingFailsOnlyForAMissingKeyOrAWrongType) {
  const struct {
    const char* text;
    DecodingError::Kind kind;
  } cases[] = {
      {R"({"code":3})", DecodingError::Kind::keyNotFound},
      {R"({"domain":"NSURLErrorDomain"})", DecodingError::Kind::keyNotFound},
      {R"({"domain":"NSURLErrorDomain","code":null})", DecodingError::Kind::valueNotFound},
      {R"({"domain":"NSURLErrorDomain","code":"3"})", DecodingError::Kind::typeMismatch},
      {R"({"domain":5,"code":3})", DecodingError::Kind::typeMismatch},
      {R"(["NSURLErrorDomain",3])", DecodingError::Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    try {
      ConnectionErrorCode::fromJson(nlohmann::json::parse(c.text));
      // Reached only if nothing was thrown. ADD_FAILURE records the failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text;
    }
  }
}

}  // namespace
}  // namespace tovel
