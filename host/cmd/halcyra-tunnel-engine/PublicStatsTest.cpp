/*
 * Runs publicStats() over a table of texts, one test per row, and compares every field of the
 * result.
 */
#include "host/cmd/halcyra-tunnel-engine/PublicStats.h"

#include <limits>

#include <gtest/gtest.h>

namespace engine {
namespace {

// Rows are filled by position: handshake, received, then sent. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits or underscores.
struct Case {
  const char* name;
  const char* text;
  std::int64_t lastHandshake;
  std::int64_t receivedBytes;
  std::int64_t sentBytes;
};

class PublicStatsCases : public ::testing::TestWithParam<Case> {};

TEST_P(PublicStatsCases, ReadsTheCounters) {
  const auto statistics = publicStats(GetParam().text);
  EXPECT_EQ(statistics.lastHandshake, GetParam().lastHandshake);
  EXPECT_EQ(statistics.receivedBytes, GetParam().receivedBytes);
  EXPECT_EQ(statistics.sentBytes, GetParam().sentBytes);
  EXPECT_EQ(statistics.transportState, "");
}

// In the two-peer row the received bytes give 100 + 50 = 150 and the sent ones 7 + 3 = 10, while
// the nanosecond, key and errno lines change nothing. Of the unparsable values only the closing 4
// counts. In the signs row "+5" and "-2" are taken and "+-1" is skipped. The row of ignored keys
// ends without a newline, so it also covers an unterminated last line.
INSTANTIATE_TEST_SUITE_P(
    GetTexts, PublicStatsCases,
    ::testing::Values(
        Case{"empty", "", 0, 0, 0},
        Case{"twoPeersAreSummed",
             "private_key=0011\nlisten_port=51820\n"
             "public_key=aa\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
             "tx_bytes=7\nrx_bytes=100\n"
             "public_key=bb\nlast_handshake_time_sec=1700000123\ntx_bytes=3\nrx_bytes=50\nerrno=0\n",
             1700000123, 150, 10},
        Case{"theLastHandshakeLineWinsEvenWhenSmaller",
             "last_handshake_time_sec=1700000123\nlast_handshake_time_sec=0\n", 0, 0, 0},
        Case{"unparsableValuesAreSkipped",
             "rx_bytes=12abc\nrx_bytes=\nrx_bytes= 5\nrx_bytes=1.0\nrx_bytes=0x10\nrx_bytes=99999999999999999999\n"
             "rx_bytes=4\n",
             0, 4, 0},
        Case{"signsAreAccepted", "rx_bytes=+5\ntx_bytes=-2\nrx_bytes=+-1\n", 0, 5, -2},
        Case{"theValueIsEverythingAfterTheFirstEquals", "tx_bytes==3\nrx_bytes=3=\n", 0, 0, 0},
        Case{"otherKeysAndLinesWithoutEqualsAreIgnored", "rx_bytes\nRX_BYTES=9\nrx_bytes_total=9\ntx_bytes=1", 0, 0,
             1},
        Case{"aSumStopsAtTheLargestValue", "rx_bytes=9223372036854775807\nrx_bytes=1\n", 0,
             std::numeric_limits<std::int64_t>::max(), 0}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace engine
