/*
 * Picks the user text of a shop error; a refusal's pointer leads into message_, so it dies with
 * the error.
 */
#include "TovelMac/ShopAccess/ShopHTTPError.h"

namespace tovel {

const char* ShopHTTPError::what() const noexcept {
  switch (case_) {
    case Case::rejected:
      return message_.c_str();
    case Case::unavailable:
      return "This shop is unavailable. Check its connection and try again.";
    case Case::invalidResponse:
      return "This shop returned an unexpected response.";
  }
  return "";
}

}  // namespace tovel
