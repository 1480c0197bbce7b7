/*
 * Walks the text once, line by line, through views that copy nothing, and adds each recognised
 * counter to the result. Lines may come in any order, since no state besides the totals is carried
 * between them.
 */
#include "host/cmd/halcyra-tunnel-engine/PublicStats.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace engine {
namespace {

// Decimal with an optional sign, nothing else; out of range is no number.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is removed here; "+-1" must then be refused
  // by hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [next, error] = std::from_chars(text.data(), end, value, 10);
  // Requiring next to reach the end refuses "12abc", where from_chars stops after 12.
  if (error != std::errc() || next != end || text.empty()) return std::nullopt;
  return value;
}

// A counter sum that cannot overflow: it stops at the largest value.
void addSaturating(std::int64_t& total, std::int64_t value) {
  if (__builtin_add_overflow(total, value, &total)) {
    // An overflow needs both operands of the same sign, so the sign of value tells which limit was
    // passed.
    total = value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
}

}  // namespace

TunnelStatistics publicStats(std::string_view getText) {
  TunnelStatistics statistics;
  while (!getText.empty()) {
    const std::size_t lineEnd = getText.find('\n');
    const std::string_view line = getText.substr(0, lineEnd);
    // A last line without a newline uses up the rest, so the loop ends.
    getText.remove_prefix(lineEnd == std::string_view::npos ? getText.size() : lineEnd + 1);

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto value = parseInt64(line.substr(equals + 1));
    if (!value) continue;
    const std::string_view key = line.substr(0, equals);
    if (key == "rx_bytes") {
      addSaturating(statistics.receivedBytes, *value);
    } else if (key == "tx_bytes") {
      addSaturating(statistics.sentBytes, *value);
    } else if (key == "last_handshake_time_sec") {
      statistics.lastHandshake = *value;
    }
  }
  return statistics;
}

}  // namespace engine
