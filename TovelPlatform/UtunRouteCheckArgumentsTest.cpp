/*
 * Checks that unusable arguments give -1, not a 0 that would read as nothing left behind. Each row
 * spoils one argument and keeps the other two usable, so the result depends on that one.
 */
#include "TovelPlatform/UtunRouteCheck.h"

#include <string>

#include <gtest/gtest.h>

namespace tovel::platform {
namespace {

// Refused before the system is asked anything, so these run anywhere.
TEST(UtunRouteCheckArguments, NullTextsBadPrefixesAndUnreadableAddressesFailTheCheck) {
  // One character over the 15 that an interface name can have.
  const std::string sixteen(16, 'u');
  struct Case {
    const char* destination;
    const char* address;
    const char* prefix;
  } cases[] = {
      {nullptr, "10.9.0.2", "utun"},
      {"10.0.0.5", nullptr, "utun"},
      {"10.0.0.5", "10.9.0.2", nullptr},
      {"10.0.0.5", "10.9.0.2", ""},
      {"10.0.0.5", "10.9.0.2", sixteen.c_str()},
      {"10.0.0.0/24", "10.9.0.2", "utun"},
      {"10.0.0.5", "10.9.0.2/32", "utun"},
      {"shop.example", "10.9.0.2", "utun"},
      {"10.0.0.5", "", "utun"},
  };
  for (const auto& c : cases) {
    // A null pointer must not be streamed, so it is printed as text.
    EXPECT_EQ(utunHasAddressOrRoute(c.destination, c.address, c.prefix), -1)
        << (c.destination ? c.destination : "null") << " " << (c.address ? c.address : "null") << " "
        << (c.prefix ? c.prefix : "null");
  }
}

}  // namespace
}  // namespace tovel::platform
