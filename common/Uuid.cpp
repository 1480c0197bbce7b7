/*
 * Reads, writes and generates UUIDs held as 16 bytes in text order. Parsing walks the 36
 * characters once, checking dashes at their fixed places and packing the digits in pairs; format
 * does the reverse for either letter case.
 */
#include "common/Uuid.h"

#include "common/SecureRandom.h"

namespace halcyra {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // These are byte indexes, not text positions: the dash before byte 4 lands at character 8, and
    // the one before byte 6 at character 13.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // Two digits fill one byte: for "4b" it is first 0x04, then 0x04 << 4 | 0x0b, or 0x4b. 36
    // characters less 4 dashes leave 32 digits, so the index stays below 16.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | value);
    ++nibble;
  }
  return Uuid(bytes);
}

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> bytes{};
  fillSecureRandom(bytes);
  // The high nibble becomes the version, so 0xC7 turns into 0x47.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  // The top two bits become 10, the variant, so the fourth group starts with 8, 9, a or b.
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  return Uuid(bytes);
}

std::string Uuid::upperText() const { return format(bytes_, "0123456789ABCDEF"); }
std::string Uuid::lowerText() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace halcyra
