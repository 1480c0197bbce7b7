#include "TovelApp/ShopView/NameCollation.h"

#include <stdexcept>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

namespace tovel {

class NameCollation::Collator {
 public:
  explicit Collator(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    collator_.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator_) {
      // The root collation is always there; a missing locale table is no reason to fail.
      status = U_ZERO_ERROR;
      collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status) || !collator_) throw std::runtime_error("no ICU collator");
    }
    // Secondary strength: accents count, letter case does not.
    collator_->setStrength(icu::Collator::SECONDARY);
  }

  bool before(std::string_view a, std::string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator_->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                              icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a < b;
    return order == UCOL_LESS;
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

namespace {

// The C and POSIX locales reach ICU as en_US_POSIX, whose collation is the byte order
// of ASCII with letter case as a primary difference; names are then ordered by the
// language-neutral root collation instead, which still ignores case.
icu::Locale withoutPosix(const icu::Locale& locale) {
  if (std::string_view(locale.getVariant()) == "POSIX") return icu::Locale::getRoot();
  return locale;
}

}  // namespace

NameCollation::NameCollation() : collator_(std::make_unique<Collator>(withoutPosix(icu::Locale::getDefault()))) {}
NameCollation::NameCollation(const std::string& locale)
    : collator_(std::make_unique<Collator>(withoutPosix(icu::Locale::createFromName(locale.c_str())))) {}
NameCollation::~NameCollation() = default;
NameCollation::NameCollation(NameCollation&&) noexcept = default;
NameCollation& NameCollation::operator=(NameCollation&&) noexcept = default;

bool NameCollation::before(std::string_view a, std::string_view b) const { return collator_->before(a, b); }

}  // namespace tovel
