/*
 * Converts bytes to Base64 text and back in the standard and URL-safe alphabets. One encoder and
 * one symbol decoder serve both, with the alphabet or its reverse table passed in. The standard
 * decoder checks and strips the padding first; URL text goes straight to the symbol decoder, where
 * a padding sign is refused like any foreign character.
 */
#include "common/Base64.h"

#include <array>

namespace halcyra {
namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its symbol's index, or -1 when it is not in the alphabet. The index goes
// through unsigned char so that bytes above 127 do not become negative.
constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto standardReverse = reverse(standardAlphabet);
constexpr auto urlReverse = reverse(urlAlphabet);

std::string encode(ByteSpan bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded text
  // may need fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over fills two symbols, the second with four zero bits at its end; two bytes
  // fill three symbols with two zero bits.
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded symbols; refuses any symbol outside the table and any
// non-zero bits left over in the last symbol, so every byte string has one text.
std::optional<Bytes> decodeSymbols(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A single symbol beyond whole groups carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    const std::int8_t value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Older bits may fall off the top of the unsigned value; at most 12 unread bits are held at a
    // time.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // "Zg" is 25 and 32: the accumulator is 1632, its top eight bits give 102 ("f") and the last
  // four are zero. "Zh" leaves 1 in those four and is refused.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(ByteSpan bytes) { return encode(bytes, standardAlphabet, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two signs are stripped; a third stays in the text and fails in the table.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeSymbols(text.substr(0, text.size() - padding), standardReverse);
}

std::string base64UrlEncode(ByteSpan bytes) { return encode(bytes, urlAlphabet, false); }

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decodeSymbols(text, urlReverse); }

}  // namespace halcyra
