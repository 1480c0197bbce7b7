/*
 * Runs the argument reader on made-up command lines. A rejection ends the process, so those cases
 * are death tests that check the exit status and standard error of a child process, while accepted
 * values are compared directly.
 */
#include "common/testing/ToolArguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halcyra {
namespace {

// The arguments after the program's name, as the process got them.
ToolArguments commandLine(const std::vector<std::string>& arguments, std::size_t most = 2) {
  // These pointers borrow from the caller's strings; the constructor copies the text, so the
  // returned object does not depend on them.
  std::vector<const char*> argv{"tool"};
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  return ToolArguments(static_cast<int>(argv.size()), argv.data(), "tool [seconds, 1 to 3600] [name]", most);
}

std::int64_t seconds(const std::vector<std::string>& arguments) {
  return commandLine(arguments).number(1, 1, 3600, 10);
}

TEST(ToolArgumentsDeathTest, HelpOrAnArgumentTooManyEndsWithTheUsageAndStatus64) {
  // The second "--help" case shows that the flag is found at any position; the last case has three
  // arguments where two are allowed.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"5", "--help"}, {"5", "x", "y"}}) {
    SCOPED_TRACE(arguments.front());
    EXPECT_EXIT(commandLine(arguments), ::testing::ExitedWithCode(64),
                "usage: tool \\[seconds, 1 to 3600\\] \\[name\\]");
  }
}

TEST(ToolArgumentsDeathTest, ANumberThatIsNotOneOrOutOfItsBoundsEndsWithTheUsageAndStatus64) {
  // "0" and "3601" lie just outside the bounds, "010" would be 10 but for its leading zero, and
  // the last overflows 64 bits.
  for (const std::string text : {"abc", "10x", "", "-1", "+1", " 1", "1 ", "0x10", "1.5", "0", "010", "3601",
                                 "99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EXIT(seconds({text}), ::testing::ExitedWithCode(64), "is not a whole number from 1 to 3600\nusage: tool");
  }
}

TEST(ToolArguments, ReadsNumbersWithinTheirBoundsAndTheFallbackWhenAbsent) {
  EXPECT_EQ(seconds({}), 10);
  EXPECT_EQ(seconds({"1"}), 1);
  EXPECT_EQ(seconds({"3600"}), 3600);
  const auto both = commandLine({"7", "a,c"});
  EXPECT_EQ(both.text(2), "a,c");
  EXPECT_EQ(both.text(3), std::nullopt);
}

}  // namespace
}  // namespace halcyra
