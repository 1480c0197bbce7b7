/*
 * Pins the prefix rule with a table of names and expected answers.
 */
#include "common/PhysicalInterface.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(PhysicalInterface, EthernetAndWiFiNamesArePhysicalAndNothingElse) {
  // "veth0" and " en0" contain an accepted prefix, but not at the start; "EN0" fails on case,
  // while a bare "en" is enough.
  struct Case {
    std::string_view name;
    bool physical;
  } cases[] = {
      {"en0", true},     {"enp3s0", true},  {"eno1", true},   {"eth0", true},   {"eth1", true},
      {"wl0", true},     {"wlan0", true},   {"wlp2s0", true}, {"en", true},     {"lo", false},
      {"veth0", false},  {"utun4", false},  {"tun0", false},  {"br0", false},   {"wg0", false},
      {"docker0", false}, {"bridge0", false}, {"EN0", false}, {"e", false},     {"w", false},
      {"", false},       {" en0", false},
  };
  // The quotes make an empty or space-led name visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(isPhysicalInterfaceName(c.name), c.physical) << '"' << c.name << '"';
}

}  // namespace
}  // namespace halcyra
