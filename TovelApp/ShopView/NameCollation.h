#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tovel {

// Orders shop names as the user's language does, ignoring letter case: "apfel",
// "Äpfel" and "Apfel" sort together, before "beta". Built on ICU's collator for a
// locale (the process's default locale when none is named; the language-neutral order
// under the C or POSIX locale).
class NameCollation {
 public:
  NameCollation();
  // An ICU locale name such as "de_DE"; an unknown one falls back as ICU does.
  explicit NameCollation(const std::string& locale);
  ~NameCollation();
  NameCollation(NameCollation&&) noexcept;
  NameCollation& operator=(NameCollation&&) noexcept;

  // a orders strictly before b. Names that compare equal (differing only in letter
  // case) have no order between them.
  bool before(std::string_view a, std::string_view b) const;

 private:
  class Collator;
  std::unique_ptr<Collator> collator_;
};

}  // namespace tovel
