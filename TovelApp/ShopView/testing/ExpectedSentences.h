#pragma once

#include <string>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel::testsupport {

// The window's sentence for a case of the core that has no sentence of its own, written
// out from the texts rather than by the code under test.
inline std::string requestNotCompletedSentence(TovelErrorCode errorCase) {
  return std::string(texts::requestNotCompletedPrefix) + std::string(rawValue(errorCase)) +
         std::string(texts::requestNotCompletedSuffix);
}

}  // namespace tovel::testsupport
