/*
 * Feeds configuration text to a node and checks the outcome through its get text, its core's peers
 * and allowed IPs, its host's port or the returned error. The sets share one fixed instant, so no
 * result depends on elapsed time. Within a test, each set builds on the state left by the ones
 * before it.
 */
#include "host/internal/wireguard/Uapi.h"

#include <gtest/gtest.h>

#include "host/internal/wireguard/testing/CoreHarness.h"

namespace engine::wireguard {
namespace {

using namespace testing;

// The first node is the one configured; the other two only lend their public keys. gtest builds a
// new fixture for each test, so no peers carry over between tests.
class UapiTest : public ::testing::Test {
 protected:
  UapiTest() : node("192.0.2.1:1"), peerA("192.0.2.2:1"), peerB("192.0.2.3:1") {}
  Status set(const std::string& text) { return node.set(text, at(0)); }

  CoreNode node;
  CoreNode peerA;
  CoreNode peerB;
};

TEST_F(UapiTest, SetThenGetWritesTheStandardFormat) {
  // The 63 zeros and a 1 make up the 64 hex digits that parseKey demands.
  ASSERT_TRUE(set("private_key=" + node.privateHex() + "\nlisten_port=51820\nfwmark=7\npublic_key=" +
                  peerA.publicHex() + "\npreshared_key=" + std::string(63, '0') + "1\nendpoint=[2001:db8::5]:443\n" +
                  "persistent_keepalive_interval=25\nallowed_ip=10.1.2.3/24\nallowed_ip=fd00::1/64\n" +
                  "allowed_ip=10.9.0.0/16\nprotocol_version=1\n"));
  EXPECT_EQ(node.get(), "private_key=" + node.privateHex() +
                            "\nlisten_port=51820\nfwmark=7\npublic_key=" + peerA.publicHex() +
                            "\npreshared_key=" + std::string(63, '0') + "1\nprotocol_version=1\n" +
                            "endpoint=[2001:db8::5]:443\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n" +
                            "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n" +
                            "allowed_ip=10.9.0.0/16\nallowed_ip=10.1.2.0/24\nallowed_ip=fd00::/64\nerrno=0\n");
}

TEST_F(UapiTest, PeerSectionsUpdateReplaceAndRemove) {
  ASSERT_TRUE(set("public_key=" + peerA.publicHex() + "\nallowed_ip=10.0.0.0/8\npublic_key=" + peerB.publicHex() +
                  "\nallowed_ip=10.1.0.0/16\n"));
  // An allowed IP moves to the peer that names it last; replace_allowed_ips starts over.
  ASSERT_TRUE(set("public_key=" + peerA.publicHex() + "\nallowed_ip=10.1.0.0/16\n"));
  EXPECT_EQ(node.core.allowedIpsOf(node.core.findPeer(peerB.publicKey)).size(), 0u);
  ASSERT_TRUE(set("public_key=" + peerA.publicHex() + "\nreplace_allowed_ips=true\nallowed_ip=192.168.0.0/24\n"));
  auto a = node.core.allowedIpsOf(node.core.findPeer(peerA.publicKey));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].toString(), "192.168.0.0/24");

  // update_only does not create; remove removes; replace_peers removes all.
  CoreNode stranger("192.0.2.9:1");
  // The allowed_ip line after update_only lands on a dummy section, so the set succeeds although
  // no peer is left to take it.
  ASSERT_TRUE(set("public_key=" + stranger.publicHex() + "\nupdate_only=true\nallowed_ip=10.5.0.0/16\n"));
  EXPECT_FALSE(node.core.findPeer(stranger.publicKey));
  // For a peer that already exists update_only changes nothing, and the endpoint line after it
  // applies.
  ASSERT_TRUE(set("public_key=" + peerA.publicHex() + "\nupdate_only=true\nendpoint=192.0.2.50:9\n"));
  EXPECT_NE(node.get().find("endpoint=192.0.2.50:9"), std::string::npos);
  ASSERT_TRUE(set("public_key=" + peerA.publicHex() + "\nremove=true\n"));
  EXPECT_FALSE(node.core.findPeer(peerA.publicKey));
  EXPECT_TRUE(node.core.findPeer(peerB.publicKey));
  ASSERT_TRUE(set("replace_peers=true\n"));
  EXPECT_TRUE(node.core.peers().empty());
}

TEST_F(UapiTest, OurOwnPublicKeyIsNotAPeerAndAPeerWithItGoesWhenTheKeyArrives) {
  ASSERT_TRUE(set("public_key=" + node.publicHex() + "\nallowed_ip=10.0.0.0/8\n"));
  ASSERT_EQ(node.core.peers().size(), 1u);  // no private key yet: just a peer
  ASSERT_TRUE(set("private_key=" + node.privateHex() + "\n"));
  EXPECT_TRUE(node.core.peers().empty());
  // The same text that created a peer above is now accepted without effect, because the node knows
  // its own public key.
  ASSERT_TRUE(set("public_key=" + node.publicHex() + "\nallowed_ip=10.0.0.0/8\n"));
  EXPECT_TRUE(node.core.peers().empty());
}

// The key cases separate a wrong length (63 digits) from a wrong digit (64 times g). 65536 and /33
// lie one past their limits, and TRUE shows that flags are matched exactly. listen_port is a valid
// device key, but after a public_key line it is looked up among the peer keys and refused.
TEST_F(UapiTest, BadLinesAreRefusedWithAClearError) {
  const std::string peer = "public_key=" + peerA.publicHex() + "\n";
  struct Case {
    std::string text;
    const char* word;  // part of the error message
  };
  for (const Case& c : {
           Case{"private_key=" + std::string(63, 'a') + "\n", "private_key"},
           Case{"private_key=" + std::string(64, 'g') + "\n", "private_key"},
           Case{"listen_port=65536\n", "listen_port"},
           Case{"listen_port=-1\n", "listen_port"},
           Case{"fwmark=0x10\n", "fwmark"},
           Case{"replace_peers=false\n", "replace_peers"},
           Case{"frobnicate=1\n", "device key"},
           Case{"no equals sign\n", "'='"},
           Case{"public_key=" + std::string(64, 'z') + "\n", "public_key"},
           Case{peer + "endpoint=example.com:51820\n", "endpoint"},
           Case{peer + "endpoint=10.0.0.1\n", "endpoint"},
           Case{peer + "allowed_ip=10.0.0.0/33\n", "allowed_ip"},
           Case{peer + "allowed_ip=10.0.0.0\n", "allowed_ip"},
           Case{peer + "allowed_ip=fd00::/129\n", "allowed_ip"},
           Case{peer + "persistent_keepalive_interval=65536\n", "persistent_keepalive_interval"},
           Case{peer + "protocol_version=2\n", "protocol_version"},
           Case{peer + "remove=yes\n", "remove"},
           Case{peer + "update_only=1\n", "update_only"},
           Case{peer + "replace_allowed_ips=TRUE\n", "replace_allowed_ips"},
           Case{peer + "preshared_key=00\n", "preshared_key"},
           Case{peer + "listen_port=1\n", "peer key"},
       }) {
    // The cases share one node, so the peer added by the first case that names it is found again
    // by the later ones.
    auto status = set(c.text);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().code(), ErrorCode::invalidArgument) << c.text;
    EXPECT_NE(status.error().message().find(c.word), std::string::npos) << status.error().message();
  }
}

TEST_F(UapiTest, KeyValuesNeverAppearInErrors) {
  // The length of 64 is right and only the last two characters are not hex, so the refusal comes
  // from decoding a value that looks like a real key.
  auto secret = std::string(62, 'a') + "Zz";
  auto status = set("private_key=" + secret + "\n");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message().find(secret), std::string::npos);
}

TEST_F(UapiTest, ABlankLineEndsTheOperation) {
  // The second listen_port would fail to parse, so a successful set shows that it was not read.
  ASSERT_TRUE(set("listen_port=1000\n\nlisten_port=nonsense\n"));
  // The line before the blank one has taken effect.
  EXPECT_EQ(node.host.port, 1000);
}

}  // namespace
}  // namespace engine::wireguard
