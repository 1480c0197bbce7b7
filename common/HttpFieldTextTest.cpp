#include "common/HttpFieldText.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(HttpFieldText, TrimsWhiteSpaceAroundAndTheLineBreakAfter) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {" \tapplication/json \t\r\n", "application/json"},
      {"42\r\n", "42"},
      {"a b", "a b"},
      {"\r\n", ""},
      {"", ""},
      // A line break stands only at the end of a line; one before the value is kept.
      {"\r\nvalue", "\r\nvalue"},
  };
  for (const auto& entry : cases) EXPECT_EQ(trimFieldText(entry.text), entry.trimmed) << entry.text;
}

}  // namespace
}  // namespace halcyra
