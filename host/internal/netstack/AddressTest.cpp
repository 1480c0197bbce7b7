/*
 * Checks Address::parse against a table of accepted and refused texts, and follows each accepted
 * one through family, byte count and text form.
 */
#include "host/internal/netstack/Address.h"

#include <gtest/gtest.h>

namespace engine::netstack {
namespace {

// For a refused text, family and written are not compared.
struct AddressCase {
  const char* text;
  bool valid;
  AddressFamily family;
  const char* written;
};

TEST(AddressTest, ParsesNumericLiteralsOnly) {
  const AddressCase cases[] = {
      {"10.101.0.2", true, AddressFamily::ipv4, "10.101.0.2"},
      {"fd00:101::2", true, AddressFamily::ipv6, "fd00:101::2"},
      {"FD00:0101:0000::0002", true, AddressFamily::ipv6, "fd00:101::2"},
      {"::ffff:10.0.0.1", true, AddressFamily::ipv6, "::ffff:10.0.0.1"},
      {"010.1.1.1", false, AddressFamily::ipv4, ""},
      {"10.1.1", false, AddressFamily::ipv4, ""},
      {"fe80::1%eth0", false, AddressFamily::ipv6, ""},
      {"[fd00::1]", false, AddressFamily::ipv6, ""},
      {"shop.example.com", false, AddressFamily::ipv4, ""},
      {"", false, AddressFamily::ipv4, ""},
      {" 10.0.0.1", false, AddressFamily::ipv4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Address::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->family(), c.family);
    // The output is the canonical form, not the input: FD00:0101:0000::0002 comes back as
    // fd00:101::2.
    EXPECT_EQ(parsed->text(), c.written);
    EXPECT_EQ(parsed->bytes().size(), c.family == AddressFamily::ipv4 ? 4u : 16u);
  }
}

TEST(AddressTest, EmbeddedNulIsRefused) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(Address::parse("10.0.0.1\0junk"sv).has_value());
}

}  // namespace
}  // namespace engine::netstack
