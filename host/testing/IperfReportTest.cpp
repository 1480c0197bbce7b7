/*
 * Feeds fixed report texts to the reader: one finished transfer whose numbers must come through,
 * then a table of failures with the exact text expected for each. Each failure goes through both
 * functions, so the reason and the empty optional are checked together.
 */
#include "host/testing/IperfReport.h"

#include <gtest/gtest.h>

namespace engine::testing {
namespace {

// What iperf3 3.12 prints with -J, exiting 0, when its server refuses the connection.
constexpr const char* refused = R"({
	"start":	{
		"connected":	[],
		"version":	"iperf 3.12",
		"system_info":	"Linux vm 6.18.44 #1 SMP PREEMPT_DYNAMIC @0 x86_64"
	},
	"intervals":	[],
	"end":	{
	},
	"error":	"unable to connect to server: Connection refused"
})";

// A finished transfer's report, cut down to the totals.
constexpr const char* finished = R"({
	"start": {"connected": [{"socket": 5}], "version": "iperf 3.12"},
	"intervals": [],
	"end": {
		"sum_sent": {"bytes": 1300000000, "bits_per_second": 1040000000.5},
		"sum_received": {"bytes": 1250000000, "bits_per_second": 1000000000.25}
	}
})";

TEST(IperfReportTest, OnlyAReportWithReceivedTotalsAndNoErrorIsATransfer) {
  const auto transfer = finishedTransfer(finished);
  ASSERT_TRUE(transfer);
  // The sent totals in the sample differ (1300000000 bytes against 1250000000), so reading the
  // wrong block would fail here.
  EXPECT_DOUBLE_EQ(transfer->receivedBitsPerSecond, 1000000000.25);
  EXPECT_DOUBLE_EQ(transfer->receivedBytes, 1250000000);

  struct Case {
    const char* name;
    std::string report;
    std::string error;
  };
  // The interrupted case has complete received totals beside its error, which pins the rule that
  // the error wins. The truncated case keeps 60 characters, which end inside the "start" object,
  // so the outer brace never closes.
  const Case failures[] = {
      {"refused connection", refused, "unable to connect to server: Connection refused"},
      {"interrupted transfer", R"({"end": {"sum_received": {"bytes": 5, "bits_per_second": 1}}, "error": "interrupt"})",
       "interrupt"},
      {"empty totals", R"({"end": {}})", "no received totals"},
      {"no totals", R"({"start": {}})", "no totals"},
      {"totals without a rate", R"({"end": {"sum_received": {"bytes": 5}}})", "received totals without rate or size"},
      {"truncated output", std::string(finished).substr(0, 60), "not a JSON report"},
      {"no output", "", "not a JSON report"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    const auto read = readIperfReport(failure.report);
    // A fatal check, because std::get on the next line would throw if the report had been read as
    // a transfer.
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), failure.error);
    EXPECT_FALSE(finishedTransfer(failure.report));
  }
}

}  // namespace
}  // namespace engine::testing
