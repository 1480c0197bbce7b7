#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// A 128-bit identifier. Read in either letter case; written upper case by the
// stored records and lower case wherever a text is signed, proved or sent.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Only the 36-character 8-4-4-4-12 form.
  static std::optional<Uuid> parse(std::string_view text);
  // Random (version 4).
  static Uuid random();

  std::string upperText() const;
  std::string lowerText() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace halcyra
