/*
 * Measures, validates and cleans UTF-8 text by user-perceived characters. Text is first converted
 * to ICU's UTF-16 string, and a character break iterator then finds the boundaries, so offsets in
 * the loops count UTF-16 units, not bytes.
 */
#include "TovelCore/Foundation/TextRules.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "TovelCore/Foundation/ConfigurationRules.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {
namespace {

std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) throw std::runtime_error("ICU character break iterator unavailable");
  // The iterator refers to `text` without copying it, so callers must keep the string alive and
  // unchanged while they iterate.
  breaks->setText(text);
  return breaks;
}

icu::UnicodeString unicode(std::string_view text) {
  // ICU counts in 32 bits; no name or server text comes near that.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw TovelError(TovelError::invalidConfiguration);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// The platform's white space and line breaks: category Zs, U+0009-U+000D, U+0085,
// U+2028 and U+2029 (not u_isWhitespace, which leaves out no-break spaces).
bool isTrimmed(UChar32 c) {
  return u_charType(c) == U_SPACE_SEPARATOR || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab is left out here because it is no line break; cleanServerText still drops it as a C0
// control.
bool startsLineBreak(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isC0ControlOrDelete(UChar32 c) { return c < 0x20 || c == 0x7F; }

bool isBlank(const icu::UnicodeString& text) {
  // moveIndex32 advances by whole code points, so a surrogate pair is examined once. Text without
  // any characters counts as blank.
  for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    if (!isTrimmed(text.char32At(i))) return false;
  }
  return true;
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  const auto string = unicode(text);
  auto breaks = characterBreaks(string);
  std::size_t count = 0;
  for (auto end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) ++count;
  return count;
}

// Blanks are trimmed just for the blank test, not for the length: 80 letters followed by a space
// count as 81 and are refused.
void validateDisplayName(std::string_view name) {
  // Control characters first: they also catch text that is not UTF-8.
  if (ConfigurationRules::containsControlCharacters(name) || isBlank(unicode(name)) ||
      graphemeCount(name) > maximumDisplayNameLength) {
    throw TovelError(TovelError::invalidConfiguration);
  }
}

std::string cleanServerText(std::string_view text, std::size_t limit) {
  const auto string = unicode(text);
  auto breaks = characterBreaks(string);
  icu::UnicodeString kept;
  std::size_t count = 0;
  std::int32_t start = breaks->first();
  // `count` grows with kept characters alone, so dropped ones do not use up the limit: three
  // newlines and "abc" with limit 2 give "ab". The step expression also runs after `continue`,
  // which keeps `start` on the next character.
  for (auto end = breaks->next(); end != icu::BreakIterator::DONE && count < limit; start = end, end = breaks->next()) {
    // Looking at the first code point is enough for CR LF, which forms a single character and goes
    // as a whole.
    bool drop = startsLineBreak(string.char32At(start));
    for (std::int32_t i = start; i < end && !drop; i = string.moveIndex32(i, 1)) {
      drop = isC0ControlOrDelete(string.char32At(i));
    }
    if (drop) continue;
    kept.append(string, start, end - start);
    ++count;
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

}  // namespace tovel
