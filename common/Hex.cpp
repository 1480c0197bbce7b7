/*
 * Converts bytes to lower-case hexadecimal and back. Both decoders run through decodeWith and
 * differ only in the digit function they pass, which returns 0 to 15, or -1 for a character it
 * refuses. Each byte is written and read high nibble first.
 */
#include "common/Hex.h"

namespace halcyra {
namespace {

int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int anyCaseHexValue(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lowerHexValue(c);
}

// Empty text gives an empty buffer, not nullopt.
std::optional<Bytes> decodeWith(std::string_view text, int (*value)(char)) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "a5", high is 10 and low is 5, so 10 << 4 | 5 gives 165, which is 0xa5.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace

std::string lowerHex(ByteSpan bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::optional<Bytes> decodeLowerHex(std::string_view text) { return decodeWith(text, lowerHexValue); }

std::optional<Bytes> decodeHex(std::string_view text) { return decodeWith(text, anyCaseHexValue); }

// The length is not looked at: "abc" and empty text pass, though decodeLowerHex refuses "abc".
bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (lowerHexValue(c) < 0) return false;
  }
  return true;
}

}  // namespace halcyra
