/*
 * Checks the public address filter, the reading and writing of candidate texts, the stricter
 * signal rule and the priority formula. The tests go from the form to the rule: Candidate::parse
 * is tried on texts that break the grammar, then candidate() on texts that are mostly well formed
 * but may not be signalled. Most cases sit in tables, and a failing entry prints its text.
 */
#include "host/internal/traversal/Candidate.h"

#include <gtest/gtest.h>

#include "host/internal/traversal/PublicIPv4.h"

namespace engine::traversal {
namespace {

TEST(PublicIPv4, KeepsOnlyGlobalAddressesOutsideTheReservedPrefixes) {
  for (const char* text : {"8.8.8.8", "11.0.0.1", "1.1.1.1", "100.63.255.255", "100.128.0.0", "172.32.0.1",
                           "192.0.1.255", "198.17.255.255", "198.20.0.0", "223.255.255.255"}) {
    EXPECT_TRUE(PublicIPv4(text)) << text;
  }
  for (const char* text : {"0.1.2.3", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.1.1",
                           "172.16.0.1", "172.31.255.255", "192.0.0.8", "192.0.2.7", "192.168.1.1", "198.18.0.1",
                           "198.19.255.255", "198.51.100.3", "203.0.113.5", "224.0.0.1", "239.1.1.1",
                           "240.0.0.1", "255.255.255.255"}) {
    EXPECT_FALSE(PublicIPv4(text)) << text;
  }
  // These are refused for their form: an IPv6 spelling, even of a public IPv4 address, a wrong
  // number of parts, a leading zero, a part above 255, surrounding spaces, or a name.
  for (const char* text : {"::ffff:8.8.8.8", "2001:4860:4860::8888", "8.8.8", "8.8.8.8.8", "08.8.8.8", "8.8.8.256",
                           " 8.8.8.8", "8.8.8.8 ", "", "example.com"}) {
    EXPECT_FALSE(PublicIPv4(text)) << text;
  }
}

TEST(Candidate, ReadsAndWritesTheAttributeForm) {
  const std::string host = "3581416376 1 udp 2130706431 11.0.0.3 50000 typ host";
  const auto parsed = Candidate::parse(host);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->foundation, "3581416376");
  EXPECT_EQ(parsed->priority, 2130706431u);
  EXPECT_EQ(parsed->type, CandidateType::host);
  EXPECT_EQ(parsed->endpoint(), (IceEndpoint{{11, 0, 0, 3}, 50000}));
  EXPECT_EQ(parsed->text(), host);

  // Writing the parsed value must give the input back exactly, including the related address and
  // port.
  const std::string reflexive = "a1b2 1 udp 1694498815 11.0.0.1 40000 typ srflx raddr 10.77.0.2 rport 40000";
  const auto srflx = Candidate::parse(reflexive);
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->type, CandidateType::serverReflexive);
  EXPECT_EQ(srflx->relatedAddress, "10.77.0.2");
  EXPECT_EQ(srflx->relatedPort, 40000u);
  EXPECT_EQ(srflx->text(), reflexive);

  // The prefix is dropped, the upper-case transport still counts as UDP, and "generation 0"
  // becomes one extension pair.
  const auto withPrefix = Candidate::parse("candidate:1 1 UDP 2130706431 11.0.0.3 50000 typ host generation 0");
  ASSERT_TRUE(withPrefix);
  EXPECT_TRUE(withPrefix->isUdp());
  EXPECT_EQ(withPrefix->extensions.size(), 1u);
}

TEST(Candidate, RefusesTextsThatAreNotCandidates) {
  // The entries fail at different steps. The doubled and the trailing space create an empty field,
  // the lone raddr makes nine fields, and the tab joins address and port into one field, which
  // leaves seven.
  for (const char* text : {
           "", "1 1 udp 1 11.0.0.3 50000 typ", "1 1 udp 1 11.0.0.3 50000 type host",
           "1 1 udp 1 11.0.0.3 50000 typ nat", "1  1 udp 1 11.0.0.3 50000 typ host",
           "1 1 udp 1 11.0.0.3 50000 typ host ", "1 1 udp 1 11.0.0.3 65536 typ host",
           "1 1 udp 4294967296 11.0.0.3 50000 typ host", "1 0 udp 1 11.0.0.3 50000 typ host",
           "1 1 udp 1 11.0.0.3 50000 typ host raddr", "1 1 udp 1 11.0.0.3 050000 typ host",
           "f\xc3\xa9 1 udp 1 11.0.0.3 50000 typ host", "1 1 udp 1 11.0.0.3\t50000 typ host",
       }) {
    EXPECT_FALSE(Candidate::parse(text)) << text;
  }
}

TEST(Candidate, RuleAcceptsOnlyUdpIpv4HostAndReflexiveOnComponentOne) {
  struct Case {
    std::string text;
    bool publicOnly;
    bool accepted;
  };
  // The IPv6 and name entries use publicOnly false, so their refusal comes from the IPv4 rule and
  // not from the public address filter. The last entry is well formed, but its 45 characters
  // before the filler bring it to 1045 bytes, above the limit of 1024.
  const std::vector<Case> cases = {
      {"1 1 udp 2130706431 11.0.0.3 50000 typ host", true, true},
      {"1 1 udp 1694498815 8.8.8.8 3478 typ srflx raddr 10.0.0.2 rport 3478", true, true},
      {"1 1 udp 2130706431 10.0.0.3 50000 typ host", false, true},
      {"1 1 udp 2130706431 10.0.0.3 50000 typ host", true, false},
      {"1 1 udp 2130706431 100.64.0.1 50000 typ host", true, false},
      {"1 1 udp 2130706431 192.0.2.7 50000 typ host", true, false},
      {"1 1 udp 2130706431 198.18.0.1 50000 typ host", true, false},
      {"1 1 udp 16777215 11.0.0.3 50000 typ relay raddr 1.2.3.4 rport 9", true, false},
      {"1 1 udp 1862270975 11.0.0.3 50000 typ prflx", true, false},
      {"1 1 tcp 2130706431 11.0.0.3 50000 typ host tcptype passive", true, false},
      {"1 1 udp 2130706431 2001:db8::1 50000 typ host", false, false},
      {"1 1 udp 2130706431 ::ffff:11.0.0.3 50000 typ host", false, false},
      {"1 1 udp 2130706431 abcd.local 50000 typ host", false, false},
      {"1 2 udp 2130706431 11.0.0.3 50000 typ host", true, false},
      {"1 1 udp 2130706431 11.0.0.3 0 typ host", true, false},
      {"1 1 udp 2130706431 11.0.0.3 50000 typ host x " + std::string(1000, 'y'), true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate(c.text, c.publicOnly).has_value(), c.accepted) << c.text;
}

TEST(Candidate, PriorityFollowsTypePreference) {
  EXPECT_EQ(candidatePriority(CandidateType::host, 65535), 2130706431u);
  EXPECT_EQ(candidatePriority(CandidateType::serverReflexive, 65535), 1694498815u);
  // The type outweighs any local preference: 110 * 2^24 + 255 = 1845494015 is still above
  // 1694498815.
  EXPECT_GT(candidatePriority(CandidateType::peerReflexive, 0), candidatePriority(CandidateType::serverReflexive, 65535));
}

}  // namespace
}  // namespace engine::traversal
